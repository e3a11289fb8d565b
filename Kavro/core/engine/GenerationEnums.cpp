#include "core/engine/GenerationEnums.h"

namespace Kavro {

namespace Library = StableDiffusion;

Library::StableDiffusionScheduler toLibrary(StableDiffusionScheduler scheduler)
{
    switch (scheduler) {
    case StableDiffusionScheduler::dpmSolverMultistepScheduler:
        return Library::StableDiffusionScheduler::dpmSolverMultistepScheduler;
    case StableDiffusionScheduler::pndmScheduler:
        return Library::StableDiffusionScheduler::pndmScheduler;
    case StableDiffusionScheduler::lcmScheduler:
        return Library::StableDiffusionScheduler::lcmScheduler;
    case StableDiffusionScheduler::discreteFlowScheduler:
        return Library::StableDiffusionScheduler::discreteFlowScheduler;
    case StableDiffusionScheduler::eulerDiscreteScheduler:
        return Library::StableDiffusionScheduler::eulerDiscreteScheduler;
    case StableDiffusionScheduler::eulerAncestralDiscreteScheduler:
        return Library::StableDiffusionScheduler::eulerAncestralDiscreteScheduler;
    }
    return Library::StableDiffusionScheduler::dpmSolverMultistepScheduler;
}

Library::TimeStepSpacing toLibrary(TimeStepSpacing spacing)
{
    switch (spacing) {
    case TimeStepSpacing::linspace:
        return Library::TimeStepSpacing::linspace;
    case TimeStepSpacing::leading:
        return Library::TimeStepSpacing::leading;
    case TimeStepSpacing::karras:
        return Library::TimeStepSpacing::karras;
    case TimeStepSpacing::normal:
        return Library::TimeStepSpacing::normal;
    case TimeStepSpacing::simple:
        return Library::TimeStepSpacing::simple;
    case TimeStepSpacing::sgmUniform:
        return Library::TimeStepSpacing::sgmUniform;
    case TimeStepSpacing::exponential:
        return Library::TimeStepSpacing::exponential;
    case TimeStepSpacing::ddimUniform:
        return Library::TimeStepSpacing::ddimUniform;
    case TimeStepSpacing::beta:
        return Library::TimeStepSpacing::beta;
    }
    return Library::TimeStepSpacing::linspace;
}

}  // namespace Kavro
