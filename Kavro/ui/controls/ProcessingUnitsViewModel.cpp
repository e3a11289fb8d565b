#include "ui/controls/ProcessingUnitsViewModel.h"

#include "core/catalogue/Settings.h"
#include "core/engine/GenerationContext.h"
#include "core/preparation/WorkerModelManager.h"
#include "platform/ConsoleLog.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "ui/kit/PlatformWording.h"

#include <algorithm>

namespace Kavro {

using StableDiffusion::MLComputeUnits;

const std::vector<MLComputeUnits>& ProcessingUnits::choices()
{
    static const std::vector<MLComputeUnits> units = {MLComputeUnits::cpuOnly, MLComputeUnits::cpuAndGPU,
                                                      MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::all};
    return units;
}

QString ProcessingUnits::name(MLComputeUnits units)
{
    switch (units) {
    case MLComputeUnits::cpuOnly: return QStringLiteral("CPU Only");
    case MLComputeUnits::cpuAndGPU: return QStringLiteral("CPU, GPU");
    case MLComputeUnits::all: return QStringLiteral("CPU, GPU and Neural Engine");
    case MLComputeUnits::cpuAndNeuralEngine: return QStringLiteral("CPU, Neural Engine");
    }
    return {};
}

bool ProcessingUnits::offered(DeviceIdiom idiom) { return idiom == DeviceIdiom::desktop; }

QString ProcessingUnits::modeWithoutBFloat16(bool weightsKeptAt16Bits)
{
    return weightsKeptAt16Bits ? QStringLiteral("32-bit with 16-bit weights") : QStringLiteral("32-bit");
}

QString ProcessingUnits::withoutBFloat16Products(bool weightsKeptAt16Bits)
{
    return QStringLiteral("this processor has no bfloat16 products: ") + modeWithoutBFloat16(weightsKeptAt16Bits);
}

namespace {

bool runsOtherThanAsked(MLComputeUnits units, bool bfloat16Products)
{
    using StableDiffusion::precisionFor;
    return precisionFor(units, bfloat16Products) != precisionFor(units, true);
}

}  // namespace

QString ProcessingUnits::entryName(MLComputeUnits units, bool bfloat16Products)
{
    const QString named = wordedFor(DeviceIdiom::desktop, name(units));
    // The choice still picks its packages; only its arithmetic differs here.
    if (!runsOtherThanAsked(units, bfloat16Products))
        return named;
    return named + QStringLiteral(" (") + modeWithoutBFloat16() + QLatin1Char(')');
}

ProcessingUnitsViewModel::ProcessingUnitsViewModel(Parts parts, QObject* parent) : QObject(parent), parts_(parts)
{
    Q_ASSERT(parts_.generation && parts_.defaults);
    connect(parts_.generation, &GenerationContext::computeUnitsChanged, this,
            &ProcessingUnitsViewModel::selectedIndexChanged);
    connect(parts_.generation, &GenerationContext::computeUnitsChanged, this,
            &ProcessingUnitsViewModel::nextLoadNoteChanged);
    connect(parts_.generation, &GenerationContext::pipelineChanged, this,
            &ProcessingUnitsViewModel::nextLoadNoteChanged);
}

QString ProcessingUnitsViewModel::nextLoadNote() const
{
    const auto loaded = parts_.generation->loadedPackage();
    if (!offered() || !loaded || loaded->computeUnits == parts_.generation->computeUnits())
        return {};
    return QString::fromUtf8(ProcessingUnits::nextLoadNote);
}

QString ProcessingUnitsViewModel::precisionNote() const
{
    if (!offered() || !runsOtherThanAsked(parts_.generation->computeUnits(), parts_.bfloat16Products))
        return {};
    QString note = ProcessingUnits::withoutBFloat16Products() + QLatin1Char('.');
    note[0] = note[0].toUpper();
    return note;
}

QStringList ProcessingUnitsViewModel::names() const
{
    // Only the desktop offers the choice; every model runs on its CPU, so the names say what each
    // choice does there.
    QStringList names;
    for (const MLComputeUnits units : ProcessingUnits::choices())
        names << ProcessingUnits::entryName(units, parts_.bfloat16Products);
    return names;
}

int ProcessingUnitsViewModel::selectedIndex() const
{
    const auto& choices = ProcessingUnits::choices();
    const auto found = std::find(choices.begin(), choices.end(), parts_.generation->computeUnits());
    return found == choices.end() ? -1 : int(found - choices.begin());
}

void ProcessingUnitsViewModel::setSelectedIndex(int index)
{
    const auto& choices = ProcessingUnits::choices();
    if (!offered() || index < 0 || index >= int(choices.size()) || index == selectedIndex())
        return;
    const MLComputeUnits units = choices[std::size_t(index)];
    parts_.generation->setComputeUnits(units);
    parts_.defaults->set(QLatin1String(Settings::computeUnitsKey), static_cast<std::int64_t>(units));
    consoleLog("Processing units: " + ProcessingUnits::name(units).toStdString());
    if (parts_.notifications)
        parts_.notifications->post(QLatin1String(WorkerModelManager::userComputeUnitsChanged));
}

}  // namespace Kavro
