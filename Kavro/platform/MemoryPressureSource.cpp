/*
 * Watches a pressure file and turns its readings into low-memory warnings. Each poll runs
 * Shared::read, which parses the figure, feeds it to the trigger and calls the handler if the
 * trigger fires. The polling closure holds the shared state too, so a read that outlasts the
 * source still has valid data.
 */
#include "platform/MemoryPressureSource.h"

#include <QByteArray>
#include <QFile>

#include <mutex>

namespace Kavro {

std::optional<double> readSomeAvg10(const std::filesystem::path& pressureFile)
{
    QFile file(QString::fromStdString(pressureFile.string()));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Procfs files report no size; read lines until the one we need.
    for (QByteArray line = file.readLine(); !line.isEmpty(); line = file.readLine()) {
        // A blank line still holds its newline, so only the end of the file or a read error ends
        // the loop.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.isEmpty() || fields.first() != "some")
            continue;
        for (const QByteArray& field : fields) {
            if (!field.startsWith("avg10="))
                continue;
            bool ok = false;
            const double value = field.mid(6).toDouble(&ok);
            // NaN fails both comparisons, so it is rejected along with values outside 0 to 100.
            if (ok && value >= 0 && value <= 100)
                return value;
            return std::nullopt;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

bool PressureTrigger::update(double avg10)
{
    // Readings of 12, 8, 11, 4, 11 fire at 12 and at the last 11: only the 4 re-arms the trigger.
    if (armed_ && avg10 > warnAbove) {
        armed_ = false;
        return true;
    }
    if (!armed_ && avg10 < rearmBelow)
        armed_ = true;
    return false;
}

// What a background read shares with the source; it outlives the source while a read runs.
struct PsiMemoryPressureSource::Shared {
    explicit Shared(std::filesystem::path file) : pressureFile(std::move(file)) {}

    const std::filesystem::path pressureFile;
    PressureTrigger trigger;  // only the poller's one running read touches it
    std::mutex handlerMutex;
    std::function<void()> handler;

    void read()
    {
        const auto avg10 = readSomeAvg10(pressureFile);
        if (!avg10 || !trigger.update(*avg10))
            return;
        // Held during the call as well, so setWarningHandler cannot return while the old handler
        // is running.
        std::lock_guard lock(handlerMutex);
        if (handler)
            handler();
    }
};

PsiMemoryPressureSource::PsiMemoryPressureSource(std::filesystem::path pressureFile, int interval, QObject* parent)
    : QObject(parent),
      shared_(std::make_shared<Shared>(std::move(pressureFile))),
      poller_(interval, [shared = shared_] { shared->read(); })
{
    poller_.poll();
}

// Waits for a running handler to end; a read that finishes later finds none to call.
PsiMemoryPressureSource::~PsiMemoryPressureSource() { setWarningHandler(nullptr); }

void PsiMemoryPressureSource::setWarningHandler(std::function<void()> handler)
{
    std::lock_guard lock(shared_->handlerMutex);
    shared_->handler = std::move(handler);
}

}  // namespace Kavro
