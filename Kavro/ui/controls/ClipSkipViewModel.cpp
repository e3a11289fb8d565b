#include "ui/controls/ClipSkipViewModel.h"

#include "core/engine/GenerationContext.h"
#include "core/request/SamplingRanges.h"

namespace Kavro {

QString ClipSkip::reasonOff(const ModelInfo* model)
{
    if (model && (model->isSD3 || model->isSD3XL))
        return QStringLiteral("SD3 models take their text encoders' own layers");
    if (model && model->isXL)
        return QStringLiteral("SDXL models already take the penultimate layer");
    return {};
}

ClipSkipViewModel::ClipSkipViewModel(Parts parts, QObject* parent) : QObject(parent), parts_(std::move(parts))
{
    Q_ASSERT(parts_.generation);
    connect(parts_.generation, &GenerationContext::clipSkipChanged, this, &ClipSkipViewModel::valueChanged);
}

int ClipSkipViewModel::value() const { return parts_.generation->clipSkip(); }

int ClipSkipViewModel::minimum() const { return int(SamplingRanges::clipSkip.minimum); }

int ClipSkipViewModel::maximum() const { return int(SamplingRanges::clipSkip.maximum); }

QString ClipSkipViewModel::reasonOff() const
{
    const std::optional<ModelInfo> model = parts_.model ? parts_.model() : std::nullopt;
    return ClipSkip::reasonOff(model ? &*model : nullptr);
}

void ClipSkipViewModel::choose(int value)
{
    if (available())
        parts_.generation->setClipSkip(value);
}

}  // namespace Kavro
