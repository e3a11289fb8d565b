import QtQuick
import QtQuick.Controls
import Kavro
import "../kit"

// The generation controls panel: one scrolling column of eighteen sections. Every control writes
// its setting at once; there is no apply step. `viewModel` is made anew for each presentation
// (ControlsPanels.create), and the panel runs its on-screen sync when it is completed.
//
// Adding a section: each section has its slot below, an item with the section's objectName
// (keep that name; the Quick test checks the order by it). Replace the slot's placeholder with
// the section's own QML file from this folder, passing `viewModel: panel.viewModel`, e.g.
//     GuideImageSection { objectName: "guideImageSection"; width: parent.width; viewModel: panel.viewModel }
// The panel state a section reads (the disclosure flags, `showNoFilterOptions`,
// `deleteOtherModelsBeforeInstall`, `model`, `viewingdModelID`, the presenter's `showControls`,
// `currentView`, `modelWaitingRestart`, ...) is on ControlsPanelViewModel. A section with rules
// of its own gets its own C++ view model, created by the section with the panel's as input; one
// that needs injected services adds them to ControlsPanelParts (ControlsPanelViewModel.h) and to
// the two places that fill them (loadMainWindow and the tests' factories). Register new types in
// ScreenKit.cpp. The panel screenshots (controls-*.json) then need UPDATE_SCREEN_EXPECTATIONS=1.
Item {
    id: panel
    property ControlsPanelViewModel viewModel

    ScrollView {
        id: scroll
        objectName: "panelScroll"
        anchors.fill: parent
        contentWidth: availableWidth
        ScrollBar.vertical.policy: ScrollBar.AlwaysOff
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
        property FocusScroller focusScroller: FocusScroller { flickable: scroll.contentItem }
        property WheelScroll wheel: WheelScroll { flickable: scroll.contentItem }

        Column {
            id: sections
            objectName: "sections"
            // Wide windows keep the panel at a readable width, centred.
            width: Math.min(scroll.availableWidth, 640)
            x: (scroll.availableWidth - width) / 2
            bottomPadding: 24

            // 1. Style, Avoid, Steps, Guidance Scale, the sampler and Seed. A tap on a free spot ends text
            // editing (the seed field's keyboard); the fields, sliders and buttons above it keep
            // their own taps.
            Item {
                objectName: "promptsBlock"
                x: 16
                width: parent.width - 32
                height: groups.implicitHeight
                MouseArea {
                    anchors.fill: parent
                    onClicked: Kit.endEditing()
                }
                Column {
                    id: groups
                    objectName: "groups"
                    width: parent.width
                    topPadding: 8
                    ControlsLabel { objectName: "controlsLabel"; width: parent.width }
                    StyleGroup { objectName: "styleGroup"; width: parent.width; viewModel: panel.viewModel }
                    PanelDivider { above: 24; below: 24 }
                    AvoidGroup { objectName: "avoidGroup"; width: parent.width; viewModel: panel.viewModel }
                    PanelDivider { above: 24; below: 24 }
                    Item { width: 1; height: 16 }
                    StepsGroup { objectName: "stepsGroup"; width: parent.width; viewModel: panel.viewModel }
                    Item { width: 1; height: 8 }
                    GuidanceGroup { objectName: "guidanceGroup"; width: parent.width; viewModel: panel.viewModel }
                    Item { width: 1; height: 8 }
                    SamplerGroup { objectName: "samplerGroup"; width: parent.width; viewModel: panel.viewModel }
                    Item { width: 1; height: 8 }
                    ImageSizeGroup { objectName: "imageSizeGroup"; width: parent.width; viewModel: panel.viewModel.imageSize }
                    PanelDivider { above: 16; below: 24 }
                    SeedGroup { objectName: "seedGroup"; width: parent.width; viewModel: panel.viewModel }
                }
            }
            PanelDivider { above: 12; below: 16 }

            // 3. Guide image: its open state is stored on every change.
            ControlsDisclosure {
                objectName: "guideImageSection"
                x: 16
                width: parent.width - 32
                expanded: panel.viewModel.startingImage.disclosed
                onToggled: panel.viewModel.startingImage.disclosed = !panel.viewModel.startingImage.disclosed
                label: GuideImageLabel { width: parent ? parent.width : 0; viewModel: panel.viewModel.startingImage }
                StartingImageContent { width: parent.width; viewModel: panel.viewModel.startingImage; inpaint: panel.viewModel.inpaint }
            }
            PanelDivider { above: 12; below: 16 }

            // 5. Upscaling.
            UpscalingRow {
                objectName: "upscalingRow"
                x: 16
                width: parent.width - 16 - 24
                viewModel: panel.viewModel
            }
            PanelDivider { above: 16; below: 10 }

            // 7. Model: picker entry, model status and first download.
            Item {
                objectName: "modelSection"
                width: parent.width
                height: modelSectionLoader.height
                Loader {
                    id: modelSectionLoader
                    width: parent.width
                    active: panel.viewModel !== null && panel.viewModel.modelSection !== null
                    sourceComponent: ModelSection { viewModel: panel.viewModel.modelSection }
                }
            }
            PanelDivider { above: 12; below: 16 }

            // LoRAs, where the panel has a library of them (the section brings its own divider).
            Loader {
                active: panel.viewModel !== null && panel.viewModel.loras !== null
                visible: active
                width: parent.width
                sourceComponent: Column {
                    objectName: "loraSection"
                    LoRASection { x: 16; width: parent.width - 16 - 24; viewModel: panel.viewModel.loras }
                    PanelDivider { above: 12; below: 16 }
                }
            }

            // The VAE the selected model decodes with, where the app keeps VAEs.
            Loader {
                active: panel.viewModel !== null && panel.viewModel.vae !== null
                visible: active
                width: parent.width
                sourceComponent: Column {
                    objectName: "vaeSection"
                    VAESection { x: 16; width: parent.width - 16 - 24; viewModel: panel.viewModel.vae }
                    PanelDivider { above: 12; below: 16 }
                }
            }

            // The preview decoders added and the fast final decode, where the app keeps them.
            Loader {
                active: panel.viewModel !== null && panel.viewModel.previewDecoders !== null
                visible: active
                width: parent.width
                sourceComponent: Column {
                    objectName: "previewDecodersSection"
                    PreviewDecodersSection { x: 16; width: parent.width - 16 - 24; viewModel: panel.viewModel.previewDecoders }
                    PanelDivider { above: 12; below: 16 }
                }
            }

            // ControlNets, where the panel has a library of them (the section brings its own divider).
            Loader {
                active: panel.viewModel !== null && panel.viewModel.controlNets !== null
                visible: active
                width: parent.width
                sourceComponent: Column {
                    objectName: "controlNetSection"
                    ControlNetSection { x: 16; width: parent.width - 16 - 24; viewModel: panel.viewModel.controlNets }
                    PanelDivider { above: 12; below: 16 }
                }
            }

            // The desktop's advanced option: the processing units the models run with.
            ProcessingUnitsRow {
                objectName: "processingUnitsSection"
                visible: panel.viewModel.processingUnits.offered
                x: 16
                width: parent.width - 16 - 24
                viewModel: panel.viewModel.processingUnits
            }
            PanelDivider {
                objectName: "processingUnitsDivider"
                visible: panel.viewModel.processingUnits.offered
                above: 16
                below: 10
            }

            // Clip skip, an advanced setting of the prompts' text encoder.
            ClipSkipRow {
                objectName: "clipSkipRow"
                x: 16
                width: parent.width - 16 - 24
                viewModel: panel.viewModel.clipSkip
            }
            PanelDivider { above: 12; below: 10 }

            // 9. Single Model Install (16 leading, 24 trailing).
            SingleModelInstallRow {
                objectName: "singleModelInstallRow"
                x: 16
                width: parent.width - 16 - 24
                viewModel: panel.viewModel.panelOptions
            }
            PanelDivider { above: 16; below: 10 }

            // 11. Safe Content Filter: the group is here; its label and content come with the
            // section (put them into `label` and the group's content).
            ControlsDisclosure {
                objectName: "safetySection"
                x: 16
                width: parent.width - 32
                topPadding: 8
                bottomPadding: 8 + 12
                expanded: panel.viewModel.disclosedSafety
                onToggled: panel.viewModel.disclosedSafety = !panel.viewModel.disclosedSafety
                label: SafetyFilterLabel { width: parent ? parent.width : 0; viewModel: panel.viewModel.safetyFilter }
                SafetyFilterContent { width: parent.width; viewModel: panel.viewModel.safetyFilter }
            }
            PanelDivider { below: 16 }

            // 13. Remember Last Prompt (16 leading, 24 trailing).
            RememberLastPromptRow {
                objectName: "rememberLastPromptRow"
                x: 16
                width: parent.width - 16 - 24
                viewModel: panel.viewModel.panelOptions
            }
            PanelDivider { above: 16; below: 16 }

            // Prompt weights and long prompts, and the embeddings prompts may name (16 leading,
            // 24 trailing).
            PromptWeightingRow {
                x: 16
                width: parent.width - 16 - 24
                viewModel: panel.viewModel.panelOptions
            }
            PanelDivider { above: 16; below: 16 }
            EmbeddingsBlock {
                x: 16
                width: parent.width - 16 - 24
                viewModel: panel.viewModel.embeddings
            }
            PanelDivider { above: 16; below: 10 }

            // 15 and 17. The FAQ and community links.
            PanelLink {
                objectName: "faqLink"
                width: parent.width
                address: panel.viewModel.faqAddress
                title: "FAQ & Support"
                linkLabel: LinkRow { title: "FAQ & Support" }
            }
            PanelDivider {}
            PanelLink {
                objectName: "discordLink"
                width: parent.width
                address: panel.viewModel.communityAddress
                title: "Join Discord"
                linkLabel: LinkRow { title: "Join Discord" }
            }

            // 18. Version and terms.
            VersionAndTerms { objectName: "versionBlock"; width: parent.width; viewModel: panel.viewModel.panelOptions }
        }
    }

    // The panel's one alert, chosen by `viewModel.alertToShow`: the Single Model Install alert
    // comes with its row.
    Item { objectName: "panelAlert" }

    Component.onCompleted: if (viewModel) viewModel.appeared()
}
