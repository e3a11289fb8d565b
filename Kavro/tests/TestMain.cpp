// One QGuiApplication for the whole binary: queued work, notifications and QML need it.
#include <QGuiApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QGuiApplication application(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("KavroTests"));
    return RUN_ALL_TESTS();
}
