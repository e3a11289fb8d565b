#pragma once

// Where the app's file dialogs open and what they open with selected. Qt's own dialog starts in
// the working folder, forgets where the user went, and shows a first row that looks chosen while
// "Open" stays disabled (Enter does nothing). Each dialog names its `place` ("import", "save",
// "guideImage"): it starts in the folder last used there, else Pictures, else the home folder,
// and opens with the first file its patterns match selected, so Enter or "Open" takes it at once.
// The folders are remembered in the user defaults ("fileDialogFolder.<place>") when the app has
// them, else for the process.

#include <QObject>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace Kavro {

class UserDefaults;

class FileDialogPlaces : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString place READ place WRITE setPlace NOTIFY placeChanged)
    // Wildcards of the files the dialog offers ("*.safetensors"); empty: any file.
    Q_PROPERTY(QStringList patterns READ patterns WRITE setPatterns NOTIFY placeChanged)

public:
    using QObject::QObject;

    // The app's defaults keep the folders across runs; null: this process only.
    static void useDefaults(UserDefaults* defaults);

    QString place() const { return place_; }
    void setPlace(const QString& place);
    QStringList patterns() const { return patterns_; }
    void setPatterns(const QStringList& patterns);

    // The folder the dialog opens in: the last one used at this place while it still exists,
    // else Pictures, else home.
    Q_INVOKABLE QUrl startFolder() const;
    // The first file of `folder` the patterns match, in the dialog's order (names without regard
    // to case); empty when none does.
    Q_INVOKABLE QUrl suggestedFile(const QUrl& folder) const;
    // The user chose `location` (a file, or a folder): its folder is where this place starts next.
    Q_INVOKABLE void remember(const QUrl& location);

    // Extracted rules, for tests: the stored folder if it is still a folder, else the fallbacks.
    static QString startFolderPath(const std::optional<QString>& remembered, const QString& pictures,
                                   const QString& home);

signals:
    void placeChanged();

private:
    QString place_;
    QStringList patterns_;
};

}  // namespace Kavro
