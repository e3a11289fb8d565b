#pragma once

// The rules of the model filter picker (ModelFilterPicker.qml): which label or symbol each
// option shows, the sizes on the desktop and elsewhere, and the colours by selection and
// colour scheme. The QML only binds these.

#include "core/catalogue/FilteredModels.h"

#include <QColor>
#include <QObject>
#include <QStringList>

namespace Kavro {

class FilterPickerStyle : public QObject {
    Q_OBJECT
    // Inputs, bound by the picker.
    Q_PROPERTY(bool isMacCatalystApp MEMBER isMacCatalystApp_ NOTIFY changed)
    Q_PROPERTY(bool isPadIdiom MEMBER isPadIdiom_ NOTIFY changed)
    Q_PROPERTY(bool isDark MEMBER isDark_ NOTIFY changed)
    Q_PROPERTY(bool useRemoteGen MEMBER useRemoteGen_ NOTIFY changed)
    Q_PROPERTY(bool remoteWorkerModeIsOn MEMBER remoteWorkerModeIsOn_ NOTIFY changed)
    // The options' raw values, in the order the row shows them.
    Q_PROPERTY(QStringList options READ options CONSTANT)
    // Per option, in the same order: the label text ("All" or empty) and the symbol name (empty
    // where the label is a text).
    Q_PROPERTY(QStringList labels READ labels CONSTANT)
    Q_PROPERTY(QStringList symbols READ symbols NOTIFY changed)
    Q_PROPERTY(QColor selectedLabelColor READ selectedLabelColor NOTIFY changed)
    Q_PROPERTY(QColor unselectedLabelColor READ unselectedLabelColor NOTIFY changed)
    Q_PROPERTY(double itemHeight READ itemHeight NOTIFY changed)
    Q_PROPERTY(double fontSize READ fontSize NOTIFY changed)
    Q_PROPERTY(double labelMargin READ labelMargin NOTIFY changed)
    Q_PROPERTY(double itemMargin READ itemMargin CONSTANT)
    Q_PROPERTY(double rowRadius READ rowRadius CONSTANT)
    Q_PROPERTY(double itemRadius READ itemRadius CONSTANT)
    Q_PROPERTY(QColor rowBackground READ rowBackground NOTIFY changed)

public:
    explicit FilterPickerStyle(QObject* parent = nullptr) : QObject(parent) {}

    static QStringList options();
    static QStringList labels();
    QStringList symbols() const;
    QColor selectedLabelColor() const { return labelColor(true); }
    QColor unselectedLabelColor() const { return labelColor(false); }
    // At most 28 points high, 24 on the desktop; labels at 14 and 11 points, with 4 and 2
    // points above and below.
    double itemHeight() const { return isMacCatalystApp_ ? 24 : 28; }
    double fontSize() const { return isMacCatalystApp_ ? 11 : 14; }
    double labelMargin() const { return isMacCatalystApp_ ? 2 : 4; }
    static double itemMargin() { return 2; }
    static double rowRadius() { return 6; }
    static double itemRadius() { return 5; }
    // The primary colour at 0.06.
    QColor rowBackground() const;

    // "All" for the first option; the others show a symbol and no text.
    Q_INVOKABLE static QString labelText(const QString& option);
    // The system symbol of an option, empty for "All models" and for unknown texts.
    Q_INVOKABLE QString symbol(const QString& option) const;
    // The selected item's fill is opaque; the others keep a trace (0.01), so the whole item
    // still takes the tap.
    Q_INVOKABLE static double backgroundOpacity(bool selected) { return selected ? 1 : 0.01; }
    // White when selected; otherwise the primary colour in the dark scheme, the secondary one in
    // the light scheme.
    Q_INVOKABLE QColor labelColor(bool selected) const;

    // The render network's artist mode: remote generation on, worker mode off.
    bool isArtistMode() const { return useRemoteGen_ && !remoteWorkerModeIsOn_; }

signals:
    void changed();

private:
    bool isMacCatalystApp_ = false;
    bool isPadIdiom_ = false;
    bool isDark_ = false;
    bool useRemoteGen_ = false;
    bool remoteWorkerModeIsOn_ = false;
};

}  // namespace Kavro
