#pragma once

// Where the app's file dialogs open and what they open with selected. Qt's own dialog starts in
// the working folder, forgets where the user went, and shows a first row that looks chosen while
// "Open" stays disabled (Enter does nothing). Each dialog names its `place` ("import", "save",
// "guideImage"): it starts in the folder last used there, else the first default of its kind of
// file (Downloads for models, LoRAs and embeddings, Pictures for images), else the home folder,
// and may open with the first file its patterns match selected, so Enter or "Open" takes it at
// once; the chosen name is then selected in the name field, so a typed name or path replaces it.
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
    // else the place's first default, else home.
    Q_INVOKABLE QUrl startFolder() const;
    // The dialog is up with a file chosen: its name field's text is selected, so typing replaces
    // it rather than adding to it.
    Q_INVOKABLE void dialogShown();
    // The dialog is up with no file chosen: whatever was typed in its name field at an earlier
    // opening is gone (the dialog is kept between openings).
    Q_INVOKABLE void dialogShownEmpty();
    // The dialog closed: the name field's suggestion list goes with it (left on screen, it would
    // cover the window and take the next click).
    Q_INVOKABLE void dialogClosed();
    // The first file of `folder` the patterns match, in the dialog's order (names without regard
    // to case); empty when none does.
    Q_INVOKABLE QUrl suggestedFile(const QUrl& folder) const;
    // The user chose `location` (a file, or a folder): its folder is where this place starts next.
    Q_INVOKABLE void remember(const QUrl& location);

    // Extracted rules, for tests: the stored folder if it is still a folder, else the fallbacks.
    static QString startFolderPath(const std::optional<QString>& remembered, const QString& pictures,
                                   const QString& home);
    // Whether the place's files are models, LoRAs or embeddings, which arrive in Downloads.
    static bool isDownloadedKind(const QString& place);

signals:
    void placeChanged();

private:
    QString place_;
    QStringList patterns_;
};

}  // namespace Kavro
