// The filtered catalogue's view of the render-network settings. Kept apart from the filter so
// that the filter builds without the network client.
#include "core/catalogue/FilteredModels.h"

#include "core/network/NetworkSettings.h"

#include <QPointer>

namespace Kavro {

void FilteredModels::observeNetworkSettings(const RemoteGenSettings& remoteGen, const RemoteWorkerSettings& remoteWorker)
{
    // Each change rebuilds the whole state from both settings objects, so the filter sees one
    // complete set of values. If either object is already gone, its part keeps the defaults:
    // everything off and no available models.
    auto copy = [this, gen = QPointer<const RemoteGenSettings>(&remoteGen),
                 worker = QPointer<const RemoteWorkerSettings>(&remoteWorker)] {
        NetworkFilterState state;
        if (gen) {
            state.useRemoteGen = gen->useRemoteGen();
            state.useNembaPlus = gen->useNembaPlus();
        }
        if (worker) {
            state.remoteWorkerModeIsOn = worker->remoteWorkerModeIsOn();
            for (const NembaModel& model : worker->availableModelsInNemba())
                state.availableModelIds.insert(model.modelID.toStdString());
        }
        setNetworkState(std::move(state));
    };
    // The signals report later changes only, so the present values are copied once by hand.
    // Passing this as the context object ends the connections when the FilteredModels object is
    // destroyed.
    copy();
    connect(&remoteGen, &RemoteGenSettings::useRemoteGenChanged, this, copy);
    connect(&remoteGen, &RemoteGenSettings::useNembaPlusChanged, this, copy);
    connect(&remoteWorker, &RemoteWorkerSettings::remoteWorkerModeIsOnChanged, this, copy);
    connect(&remoteWorker, &RemoteWorkerSettings::availableModelsInNembaChanged, this, copy);
}

}  // namespace Kavro
