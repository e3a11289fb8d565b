// The Guide Image section and its photo picker model: imports (orientation, crops, failures) on
// fixtures Pillow makes in the test, stale picks with a loader the test controls, drops, strength
// and the section's enabled rules.

#include "core/engine/GenerationContext.h"
#include "core/engine/ImageHelpers.h"
#include "core/engine/ImageSlots.h"
#include "core/engine/ResultStores.h"
#include "testsupport/AppFixtures.h"
#include "testsupport/ModelFolder.h"
#include "testsupport/ScreenCheck.h"
#include "ui/controls/ImagePicker.h"
#include "ui/kit/FileDialogPlaces.h"
#include "ui/controls/PhotoLibraryModel.h"
#include "ui/controls/StartingImageViewModel.h"
#include "ScreenPaths.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QQmlContext>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <vector>

using namespace Kavro;
using PhotoLibrary::ImageState;
using ImageKind = PhotoLibrary::ImageState::Kind;

namespace {

// Pillow writes the fixtures: JPEGs with orientation tags 1 to 8 (and its own upright reading of
// each as PNG), the two large photos with marker columns around their centred squares, non-image
// bytes and JPEGs cut short.
constexpr const char* fixtureScript = R"PY(
import sys
from PIL import Image, ImageDraw, ImageOps
out = sys.argv[1]
base = Image.new('RGB', (80, 48))
d = ImageDraw.Draw(base)
d.rectangle((0, 0, 39, 23), fill=(230, 40, 40)); d.rectangle((40, 0, 79, 23), fill=(40, 200, 60))
d.rectangle((0, 24, 39, 47), fill=(50, 70, 220)); d.rectangle((40, 24, 79, 47), fill=(240, 220, 50))
for o in range(1, 9):
    exif = Image.Exif(); exif[0x0112] = o
    path = '%s/orient-%d.jpg' % (out, o)
    base.save(path, quality=95, subsampling=0, exif=exif.tobytes())
    ImageOps.exif_transpose(Image.open(path)).convert('RGB').save('%s/orient-%d-upright.png' % (out, o))
def markers(size, left, path, **kw):
    w, h = size
    im = Image.new('RGB', size, (0, 160, 0))
    d = ImageDraw.Draw(im)
    s = min(w, h)
    right = left + s - 1
    d.line((left - 1, 0, left - 1, h), fill=(255, 0, 0)); d.line((right + 1, 0, right + 1, h), fill=(255, 0, 0))
    d.line((left, 0, left, h), fill=(0, 0, 255)); d.line((right, 0, right, h), fill=(0, 0, 255))
    im.save(path, **kw)
markers((3000, 2000), 500, out + '/wide.png')
markers((4032, 3024), 504, out + '/photo.jpg', quality=100, subsampling=0)
Image.new('RGB', (600, 600), (90, 30, 160)).save(out + '/square.png')
open(out + '/not-an-image.jpg', 'wb').write(b'these bytes are no image at all' * 10)
whole = open(out + '/orient-1.jpg', 'rb').read()
open(out + '/header-only.jpg', 'wb').write(whole[:120])
open(out + '/cut-in-scan.jpg', 'wb').write(whole[:-60])
)PY";

// Runs the Pillow script once for the whole suite and lets the tests read its pictures from one
// shared temporary folder. Tests must leave the generated files as they are, since later ones read
// them too.
class StartingImageFixtures : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder = new testsupport::TemporaryDirectory();
        QProcess python;
        // With -c, Python puts the argument after the script into sys.argv[1], which is where the
        // script takes its output folder from.
        python.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral("-c"), QString::fromUtf8(fixtureScript), QString::fromStdString(folder->path().string())});
        // False when Python could not be started or ran past two minutes. A failure inside the
        // script, such as Pillow not being installed, shows in the exit code instead, with
        // Python's own error text in the message.
        ASSERT_TRUE(python.waitForFinished(120'000));
        ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    }
    static void TearDownTestSuite()
    {
        // Workers may still be reading from the folder, so the pool is waited for first. Then the
        // results they posted are delivered, and the folder is deleted last.
        PhotoLibrary::importPool().waitForDone();
        testsupport::runMainQueueUntilIdle();
        delete folder;
        folder = nullptr;
    }
    // Builds a path without checking that the file exists; the failure test uses that to name a
    // file the script does not write.
    static QString file(const char* name) { return QString::fromStdString((folder->path() / name).string()); }

    static inline testsupport::TemporaryDirectory* folder = nullptr;
};

// Largest difference of any channel between two images of one size.
int maxChannelDifference(const QImage& a, const QImage& b)
{
    // Both sides go to one pixel format, so a difference in how the images are stored does not
    // count as a difference in colour.
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    // Channels differ by 255 at most, so 256 fails whatever limit a caller sets when the sizes
    // don't match.
    if (x.size() != y.size())
        return 256;
    int worst = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int column = 0; column < x.width(); ++column) {
            const QRgb p = x.pixel(column, row);
            const QRgb q = y.pixel(column, row);
            // For example, (230, 40, 40) against (228, 41, 40) gives 2, the largest of 2, 1 and 0.
            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
        }
    return worst;
}

// The largest red value along one column: a marker outside the crop would show there.
int redInColumn(const QImage& image, int column)
{
    // Scans the full height and keeps the maximum, so a single red pixel is enough to show.
    int worst = 0;
    for (int row = 0; row < image.height(); ++row)
        worst = std::max(worst, qRed(image.pixel(column, row)));
    return worst;
}

}  // namespace

TEST_F(StartingImageFixtures, PickerPathIsUprightAndTheDropPathIsTheRawBitmap)
{
    for (int orientation = 1; orientation <= 8; ++orientation) {
        const QString jpeg = file(("orient-" + std::to_string(orientation) + ".jpg").c_str());
        QImage upright(file(("orient-" + std::to_string(orientation) + "-upright.png").c_str()));
        ASSERT_FALSE(upright.isNull());
        const int side = std::min(upright.width(), upright.height());
        // The fixtures are 80 by 48, so the square of side 48 starts at (16, 0). Orientations 5 to
        // 8 swap the sides to 48 by 80, and it starts at (0, 16).
        const QImage expected = upright.copy((upright.width() - side) / 2, (upright.height() - side) / 2, side, side);

        testsupport::CapturedConsole console;
        // The target equals the side of the square, so no scaling takes part and the pixels can be
        // compared directly.
        const QImage imported = PhotoLibrary::importImage(jpeg, QSize(side, side));
        // A difference of 2 is allowed because Pillow and the importer may round differently when
        // they decode the same JPEG.
        EXPECT_LE(maxChannelDifference(imported, expected), 2) << "orientation " << orientation;
        // The console line is expected for orientations 2 to 8, the mirrored ones included, and
        // must be absent for 1, which needs no change.
        EXPECT_EQ(console.contains("ROTATING"), orientation != 1) << "orientation " << orientation;

        QFile bytes(jpeg);
        ASSERT_TRUE(bytes.open(QIODevice::ReadOnly));
        // The same bytes go through the drop path, which ignores the orientation tag; the picker
        // path above honours it.
        const std::optional<QImage> dropped = PhotoLibrary::decodeDroppedImage(bytes.readAll(), QSize(48, 48));
        ASSERT_TRUE(dropped) << orientation;
        QImage raw(file("orient-1-upright.png"));  // the bitmap as stored is the same in every file
        // In the stored 80 by 48 bitmap the centred square starts at (80 - 48) / 2 = 16, whatever
        // the tag says.
        EXPECT_LE(maxChannelDifference(*dropped, raw.copy(16, 0, 48, 48)), 2) << "drop, orientation " << orientation;
    }
}

TEST_F(StartingImageFixtures, CropsToTheCentredSquare)
{
    struct Row {
        const char* file;
        int target;
    };
    // In wide.png the square is 2000 wide and covers columns 500 to 2499; in photo.jpg it is 3024
    // wide and covers 504 to 3527. The script draws blue on those edge columns and red one column
    // further out.
    for (const Row row : {Row{"wide.png", 512}, Row{"photo.jpg", 1024}}) {
        const QImage image = PhotoLibrary::importImage(file(row.file), QSize(row.target, row.target));
        ASSERT_EQ(image.size(), QSize(row.target, row.target)) << row.file;
        // The blue edges of the square are inside, the red columns beside it are not.
        for (const int column : {0, row.target - 1}) {
            // Scaling 2000 columns down to 512 merges about 3.9 into one, so a one-pixel line
            // averaged evenly keeps about 65 of 255. The limit of 40 lies below that, so a crop
            // that is off by one column would show its red.
            EXPECT_LT(redInColumn(image, column), 40) << row.file << " column " << column;
            EXPECT_GT(qBlue(image.pixel(column, row.target / 2)), 40) << row.file << " column " << column;
        }
    }
    const QImage square(file("square.png"));
    const QImage resized = PhotoLibrary::importImage(file("square.png"), QSize(512, 512));
    // Zero tolerance: the result must equal Qt's own smooth scaling from 600 to 512, pixel for
    // pixel, with no crop or second resampling before it.
    EXPECT_EQ(maxChannelDifference(resized, square.scaled(512, 512, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)), 0)
        << "a square image is only resized";
}

TEST_F(StartingImageFixtures, FailuresAreImportFailed)
{
    // Three different causes, wrong content, a file cut after 120 bytes and no file at all, must
    // end in the same exception type, so callers have one failure to handle.
    for (const char* name : {"not-an-image.jpg", "header-only.jpg", "missing.jpg"})
        EXPECT_THROW(PhotoLibrary::importImage(file(name), QSize(64, 64)), PhotoLibrary::ImportFailed) << name;
    EXPECT_THROW(PhotoLibrary::importImage(QString::fromStdString(folder->path().string()), QSize(64, 64)),
                 PhotoLibrary::ImportFailed)
        << "a folder";
    // A JPEG cut inside its scan decodes as far as it goes, as the platform's decoder does.
    EXPECT_EQ(PhotoLibrary::importImage(file("cut-in-scan.jpg"), QSize(48, 48)).size(), QSize(48, 48));
    // The drop path reports bytes it cannot decode with an empty optional and does not throw,
    // unlike importImage.
    EXPECT_FALSE(PhotoLibrary::decodeDroppedImage(QByteArray("no image"), QSize(64, 64)));
}

namespace {

// A loader the test finishes by hand, in any order.
struct ControlledLoader {
    // One load request as the model made it. The model stays in its loading state until the test
    // calls done.
    struct Call {
        PhotoLibrary::PickedItem item;
        QSize target;
        std::function<void(PhotoLibrary::LoadResult)> done;
    };
    // The returned function keeps a pointer to this object, so the ControlledLoader has to outlive
    // the model that uses it. The tests declare it before the Section for that reason.
    PhotoLibraryModel::Loader loader()
    {
        return [this](const PhotoLibrary::PickedItem& item, QSize target, std::function<void(PhotoLibrary::LoadResult)> done) {
            // Recording is all that happens here: no file is opened, which is why the tests can
            // pick paths that need not exist.
            calls.push_back({item, target, std::move(done)});
        };
    }
    // In the order of the requests, so calls[0] is the first pick, however late it is finished.
    std::vector<Call> calls;
};

// Puts the guide image section together as the tests need it: the photo model loads a pick, the
// view model applies the result to the hub, and the image slots supply the viewer's last picture.
// The members are declared so that each object outlives those that point at it.
struct Section {
    explicit Section(PhotoLibraryModel::Loader loader = {}, std::map<QString, UserDefaults::Value> stored = {})
        : defaults(testsupport::inMemoryDefaults())
    {
        // Written before the objects below are built, so that they start from the stored values.
        for (const auto& [key, value] : stored)
            defaults->set(key, value);
        tools = std::make_unique<ToolState>(*defaults);
        hub = std::make_unique<GenerationContext>(*defaults, testsupport::fixedProfile(), nullptr, tools.get());
        // The size provider is fixed at 64 by 64, which makes the section independent of the
        // output size published elsewhere in the process.
        photos = std::make_unique<PhotoLibraryModel>(PhotoLibraryModel::Parts{nullptr, std::move(loader), [] { return QSize(64, 64); }});
        make(true);
    }
    // Replaces the view model alone. The hub, the photo model and the image slots keep their
    // contents, so a test can compare the section with and without an encoder over the same data.
    void make(bool encoder)
    {
        model = std::make_unique<StartingImageViewModel>(StartingImageViewModel::Parts{
            hub.get(), defaults.get(), photos.get(), nullptr, &imageSlots, nullptr, encoder, QStringLiteral("Tiny SD"),
            [] { return QSize(64, 64); }});
    }
    std::shared_ptr<UserDefaults> defaults;
    std::unique_ptr<ToolState> tools;
    std::unique_ptr<GenerationContext> hub;
    ImageSlots imageSlots;
    std::unique_ptr<PhotoLibraryModel> photos;
    std::unique_ptr<StartingImageViewModel> model;
};

// The default side equals the section's target size, so such an image has no need of cropping or
// scaling.
QImage filled(QColor colour, int side = 64)
{
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

}  // namespace

// Two picks overlap and the older one finishes first; its result must neither be shown nor end the
// newer pick's loading state.
TEST(StartingImagePicks, StalePicksAreDroppedAndANewPickAppliesAgain)
{
    ControlledLoader loader;
    Section section(loader.loader());
    testsupport::CapturedConsole console;

    section.photos->setImageSelection(QUrl::fromLocalFile(QStringLiteral("/a.jpg")));
    section.photos->setImageSelection(QUrl::fromLocalFile(QStringLiteral("/b.jpg")));
    ASSERT_EQ(loader.calls.size(), 2u);
    EXPECT_EQ(loader.calls[0].target, QSize(64, 64)) << "the target is taken on the main thread";
    // Copied for comparison later. A loading state carries a number, so loading B is not equal to
    // loading A, and the check below can tell which pick is still waited for.
    const ImageState loadingB = section.photos->imageState();
    ASSERT_EQ(loadingB.kind(), ImageKind::loading);

    loader.calls[0].done({filled(Qt::red), std::nullopt});  // A ends first
    testsupport::runMainQueueUntilIdle();
    // The outdated result is reported on the console and goes no further.
    EXPECT_TRUE(console.contains("Failed to get the selected item."));
    EXPECT_TRUE(section.photos->imageState() == loadingB) << "still loading B";
    EXPECT_FALSE(section.model->hasImage());

    loader.calls[1].done({filled(Qt::blue), std::nullopt});
    testsupport::runMainQueueUntilIdle();
    ASSERT_TRUE(section.model->hasImage());
    // Blue is B's colour; red here would mean that A's result had been applied.
    EXPECT_EQ(section.hub->startingImage()->pixelColor(0, 0), QColor(Qt::blue));

    // The same file again is a new pick: loading again, and applied again.
    section.hub->setStartingImage(nullptr);
    // The starting image was cleared just before, so hasImage() can turn true again just by this
    // pick being applied. The URL equals the previous one and must still count as a new selection.
    section.photos->setImageSelection(QUrl::fromLocalFile(QStringLiteral("/b.jpg")));
    EXPECT_TRUE(section.photos->isLoading());
    // The third request, at index 2, shows that the repeated file went to the loader again and was
    // not answered from the earlier result.
    loader.calls[2].done({filled(Qt::blue), std::nullopt});
    testsupport::runMainQueueUntilIdle();
    EXPECT_TRUE(section.model->hasImage());

    // No selection: empty, and nothing loads.
    section.photos->setImageSelection(std::nullopt);
    EXPECT_EQ(section.photos->imageState().kind(), ImageKind::empty);
    // Still three calls, so clearing the selection started no load.
    EXPECT_EQ(loader.calls.size(), 3u);
}

TEST(StartingImagePicks, StateEquality)
{
    const ImageHandle image = makeImageHandle(filled(Qt::red));
    EXPECT_TRUE(ImageState::loading(3) == ImageState::loading(3));
    EXPECT_FALSE(ImageState::loading(3) == ImageState::loading(4));
    EXPECT_TRUE(ImageState::success(image) == ImageState::success(image));
    // Both images are plain red, yet the states differ: success compares the image handle and not
    // the pixels.
    EXPECT_FALSE(ImageState::success(image) == ImageState::success(makeImageHandle(filled(Qt::red))));
    EXPECT_TRUE(ImageState::failure(QStringLiteral("x")) == ImageState::failure(QStringLiteral("x")));
    EXPECT_TRUE(ImageState::empty() == ImageState::empty());
    // The kinds differ, so the states are unequal even with a number of 0.
    EXPECT_FALSE(ImageState::empty() == ImageState::loading(0));
}

TEST(StartingImagePicks, FailureNoticeUntilANewStartingImage)
{
    ControlledLoader loader;
    Section section(loader.loader());
    // An image is set beforehand, so the test can show that a failed pick does not replace it.
    section.hub->setStartingImage(makeImageHandle(filled(Qt::green)));
    section.photos->setImageSelection(QUrl::fromLocalFile(QStringLiteral("/x.jpg")));
    // A failed load arrives as a result with no image and a description.
    loader.calls[0].done({std::nullopt, QString::fromUtf8(PhotoLibrary::importFailedDescription)});
    testsupport::runMainQueueUntilIdle();
    EXPECT_TRUE(section.model->showPhotoLibraryFailureAlert());
    EXPECT_EQ(section.model->failureNotice(), "Photo library couldn't load image.");
    EXPECT_EQ(section.hub->startingImage()->pixelColor(0, 0), QColor(Qt::green)) << "the image stays";
    section.hub->setStartingImage(makeImageHandle(filled(Qt::blue)));
    // No queue is drained in between: a new starting image clears the notice directly, wherever
    // the image came from.
    EXPECT_FALSE(section.model->showPhotoLibraryFailureAlert());
}

// The file dialog's picker lives as long as the screens; a panel that closes with its dialog open
// takes the dialog with it, so the next panel does not open it at once.
TEST(StartingImageSection, ClosingThePanelWithdrawsItsOpenDialog)
{
    Section section;
    // Declared after the section and so destroyed before it. The models made below point at this
    // picker, which is why the last of them is reset before the test ends.
    FileDialogImagePicker picker;
    // Section::make passes no picker, so the view model is built here with one.
    const auto makeWithPicker = [&] {
        section.model = std::make_unique<StartingImageViewModel>(StartingImageViewModel::Parts{
            section.hub.get(), section.defaults.get(), section.photos.get(), &picker, &section.imageSlots, nullptr,
            true, QStringLiteral("Tiny SD"), [] { return QSize(64, 64); }});
    };
    makeWithPicker();
    section.model->openPicker();
    ASSERT_TRUE(picker.dialogShown());
    section.model.reset();  // the panel closes while the dialog is open
    // The picker itself is still alive, so its closed state comes from the view model's
    // destructor.
    EXPECT_FALSE(picker.dialogShown());

    makeWithPicker();
    EXPECT_FALSE(picker.dialogShown()) << "a new panel starts with the dialog closed";
    section.model->openPicker();
    // Now the dialog is cancelled first and the panel closes after it; the destructor must cope
    // with a dialog that is already closed.
    picker.reject();
    section.model.reset();
    EXPECT_FALSE(picker.dialogShown());
}

// The dialog opens with an image already chosen, so "Open" needs no click on a row first: the first
// readable image as the dialog lists names; nothing in a folder without one.
TEST(StartingImageSection, TheFileDialogOpensWithTheFolderFirstImageChosen)
{
    QTemporaryDir dir;
    // Creates empty files. The suggestion therefore cannot depend on decoding their contents.
    const auto touch = [&](const QString& name) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    };
    FileDialogImagePicker picker;
    const QUrl folder = QUrl::fromLocalFile(dir.path());
    EXPECT_EQ(picker.suggestedFile(folder), QUrl()) << "an empty folder";
    touch(QStringLiteral("notes.txt"));
    // The folder carries an image suffix, so going by the name alone would wrongly suggest it.
    QDir(dir.path()).mkdir(QStringLiteral("a folder.png"));
    EXPECT_EQ(picker.suggestedFile(folder), QUrl()) << "no image, and a folder is not one";
    touch(QStringLiteral("photo.jpg"));
    touch(QStringLiteral("Zebra.png"));
    // By character code the capital Z comes before the small p, so a case-sensitive order would
    // have chosen Zebra.png here.
    EXPECT_EQ(picker.suggestedFile(folder), QUrl::fromLocalFile(dir.filePath(QStringLiteral("photo.jpg"))));
    touch(QStringLiteral("Banana.jpeg"));
    EXPECT_EQ(picker.suggestedFile(folder), QUrl::fromLocalFile(dir.filePath(QStringLiteral("Banana.jpeg"))))
        << "letters compare without their case";
    touch(QStringLiteral("apple.png"));
    // Again an order by character code would differ: it would keep Banana.jpeg, as capital B comes
    // before small a.
    EXPECT_EQ(picker.suggestedFile(folder), QUrl::fromLocalFile(dir.filePath(QStringLiteral("apple.png"))));
}

namespace {

// The app's file dialog where the desktop has none of its own: Qt's widget dialog.
QFileDialog* shownFileDialog()
{
    // Looks through the top-level windows for a visible one, because a dialog that has been closed
    // may still exist. Returns null when none is shown, which the caller uses to keep waiting.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QFileDialog*>(window); dialog && dialog->isVisible())
            return dialog;
    return nullptr;
}

}  // namespace

// The dialog a desktop user meets: it opens where the last guide image came from with the first
// image chosen, so Enter opens it; the home folder is among its places, and a typed path opens a
// file anywhere, whose folder is where the next dialog starts.
TEST(StartingImageScreens, TheFileDialogOpensReadyToOpen)
{
    QTemporaryDir dir;
    QTemporaryDir elsewhere;
    ASSERT_TRUE(filled(Qt::red).save(dir.filePath(QStringLiteral("guide.png"))));
    ASSERT_TRUE(filled(Qt::blue).save(elsewhere.filePath(QStringLiteral("typed.png"))));
    FileDialogPlaces lastUsed;
    lastUsed.setPlace(QStringLiteral("guideImage"));
    // The file need not exist: what matters is its folder, where the next dialog is to start.
    lastUsed.remember(QUrl::fromLocalFile(dir.filePath(QStringLiteral("earlier.png"))));
    FileDialogImagePicker picker;
    std::vector<QUrl> picked;
    QObject::connect(&picker, &ImagePicker::picked, [&](const QUrl& file) { picked.push_back(file); });
    // One way to finish the dialog: what the user does in it, and the file that must be picked as
    // a result.
    struct Way {
        const char* why;
        std::function<void(QFileDialog&)> choose;
        QString expected;
    };
    const Way ways[] = {
        {"Enter takes the image chosen at the start", [](QFileDialog& dialog) { QTest::keyClick(&dialog, Qt::Key_Return); },
         dir.filePath(QStringLiteral("guide.png"))},
        {"a path typed into the name field",
         [&](QFileDialog& dialog) {
             auto* field = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
             ASSERT_TRUE(field);
             // The chosen name is selected: what is typed replaces it, with no Ctrl+A first.
             EXPECT_TRUE(field->hasSelectedText());
             EXPECT_EQ(field->selectedText(), field->text());
             // The name field accepts a full path, so a file in another folder can be opened
             // without browsing there.
             QTest::keyClicks(field, elsewhere.filePath(QStringLiteral("typed.png")));
             QTest::keyClick(field, Qt::Key_Return);
         },
         elsewhere.filePath(QStringLiteral("typed.png"))},
    };
    for (const Way& way : ways) {
        picked.clear();
        {
            // A pick moves the remembered place to its own folder, so it is put back for each way.
            // Without this, a way that follows the typed path would open in the other folder.
            lastUsed.remember(QUrl::fromLocalFile(dir.filePath(QStringLiteral("earlier.png"))));
            testsupport::ScreenUnderTest screen(
                QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/ImageFileDialogPage.qml")),
                DeviceIdiom::desktop, [&](QQmlEngine& engine, ScreenKit&) {
                    engine.rootContext()->setContextProperty(QStringLiteral("testPicker"), &picker);
                });
            ASSERT_TRUE(screen.problems().isEmpty()) << screen.problems().toStdString();
            screen.root()->setProperty("shown", true);
            QFileDialog* dialog = nullptr;
            // The dialog may take several turns of the event loop to appear. The limit of 200
            // turns makes a dialog that stays away fail at the assertion below instead of hanging
            // the test.
            for (int turn = 0; turn < 200 && !dialog; ++turn) {
                QCoreApplication::processEvents();
                dialog = shownFileDialog();
            }
            ASSERT_NE(dialog, nullptr) << way.why;
            // Compared as canonical paths, because the temporary folder may be reached through a
            // symbolic link and then have two spellings.
            EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(dir.path()).canonicalPath()) << way.why;
            EXPECT_EQ(dialog->selectedFiles(), QStringList{dir.filePath(QStringLiteral("guide.png"))}) << way.why;
            EXPECT_TRUE(dialog->selectedNameFilter().contains(QLatin1String("*.png"))) << way.why << ": the image filter";
            EXPECT_TRUE(dialog->sidebarUrls().contains(QUrl::fromLocalFile(QDir::homePath())))
                << way.why << ": the home folder is a place";
            const std::size_t before = picked.size();
            way.choose(*dialog);
            QCoreApplication::processEvents();
            // Exactly one more: Enter must not report the file twice, and the dialog must not
            // close without reporting it.
            ASSERT_EQ(picked.size(), before + 1) << way.why;
            EXPECT_EQ(picked.back(), QUrl::fromLocalFile(way.expected)) << way.why;
            EXPECT_FALSE(picker.dialogShown()) << way.why;
            // The place follows the file picked last: for the typed path that is the other folder,
            // not the one the dialog opened in.
            EXPECT_EQ(QDir(lastUsed.startFolder().toLocalFile()).canonicalPath(),
                      QFileInfo(way.expected).dir().canonicalPath())
                << way.why << ": the next dialog starts where this file was";
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST(StartingImageSection, RemoveKeepsStrengthAndThePickerState)
{
    ControlledLoader loader;
    Section section(loader.loader());
    section.photos->setImageSelection(QUrl::fromLocalFile(QStringLiteral("/x.jpg")));
    loader.calls[0].done({filled(Qt::red), std::nullopt});
    testsupport::runMainQueueUntilIdle();
    // Strength, zoom and video are given values that removal can be seen to keep or reset.
    section.hub->setStrength(0.25);
    section.hub->setSiZoomScale(3);
    section.hub->setSiImportedVideoURL(QUrl::fromLocalFile(QStringLiteral("/v.mov")));
    const ImageState before = section.photos->imageState();

    // Removal clears the image, puts the zoom back to 1 and drops the imported video. The strength
    // and the photo model's state and selection stay as they were.
    section.model->removeStartingImage();
    EXPECT_FALSE(section.model->hasImage());
    EXPECT_EQ(section.model->headerState(), "OFF");
    EXPECT_EQ(section.hub->siZoomScale(), 1);
    EXPECT_FALSE(section.hub->siImportedVideoURL().has_value());
    EXPECT_EQ(section.hub->strength(), 0.25);
    EXPECT_TRUE(section.photos->imageState() == before);
    EXPECT_TRUE(section.photos->hasSelection());
}

TEST(StartingImageSection, StrengthSliderLabelAndBlur)
{
    Section section;
    for (int k = 1; k <= 20; ++k) {
        section.model->setSliderValue(0.05 * k);
        // The slider runs opposite to the strength: k = 1 sets 0.05 and gives 0.95, k = 20 sets
        // 1.0 and gives 0. EXPECT_EQ compares doubles exactly, so the setter may leave no rounding
        // residue.
        EXPECT_EQ(section.hub->strength(), (100.0 - 5 * k) / 100.0) << k;
    }
    struct Row {
        double strength;
        const char* label;
    };
    // The label shows the slider's side of the value, so a strength of 0.95 reads as 5% and 0.0 as
    // 100%.
    for (const Row row : {Row{0.5, "Strength: 50%"}, Row{0.95, "Strength: 5%"}, Row{0.0, "Strength: 100%"}})
        EXPECT_EQ(StartingImage::strengthLabel(row.strength), row.label);
    section.model->setSliderValue(0.05);
    EXPECT_EQ(section.model->strengthLabel(), "Strength: 5%");
    // At 0.7 the factor is 10, giving 7.0. Above it the factor is 11, so 0.75 gives 8.25 and 1.0
    // gives 11.0.
    EXPECT_DOUBLE_EQ(StartingImage::blurRadius(0.7), 7.0) << "the factor changes above 0.7, not at it";
    EXPECT_DOUBLE_EQ(StartingImage::blurRadius(0.75), 8.25);
    EXPECT_DOUBLE_EQ(StartingImage::blurRadius(1.0), 11.0);
}

TEST(StartingImageSection, WithoutAnEncoderEverythingButTheSliderIsOff)
{
    Section section;
    // The viewer image is needed as well as the encoder, so it is set before the button's state is
    // checked.
    section.imageSlots.setLastGeneratedImage(makeImageHandle(filled(Qt::red)));
    EXPECT_TRUE(section.model->viewerImageEnabled());
    section.model->setTargeted(true);
    EXPECT_EQ(section.model->outlineColorName(), "tripPositiveGreen");

    // The image slot still holds the picture, so the viewer button going off below is due to the
    // encoder flag alone.
    section.make(false);
    section.model->setTargeted(true);
    EXPECT_EQ(section.model->outlineColorName(), "separator") << "hovering, but no green";
    EXPECT_FALSE(section.model->enabled());
    EXPECT_FALSE(section.model->viewerImageEnabled());
    EXPECT_EQ(section.model->placeholderText(), "Unavailable with\n Tiny SD");
    EXPECT_EQ(section.model->placeholderOpacity(), 0.4);
    // Refused with false although the address is a local file with an image name.
    EXPECT_FALSE(section.model->performImageDrop({QUrl::fromLocalFile(QStringLiteral("/x.png"))}));
    section.model->useViewerImageAsStartingImage();  // the button is disabled; the action alone still works
    // The action posts its result to the main queue; draining it here delivers it while the
    // section still exists.
    testsupport::runMainQueueUntilIdle();
}

TEST(StartingImageSection, DisclosedIsStoredOnEveryChange)
{
    // Starts from a stored true, so the first assignment, false, is a change.
    Section section({}, {{QString::fromUtf8(StartingImage::disclosedStartingImageKey), true}});
    EXPECT_TRUE(section.model->disclosed());
    section.model->setDisclosed(false);
    // Read by the literal key and not by the constant, so changing the key's text makes this test
    // fail.
    EXPECT_EQ(section.defaults->boolForKey(QStringLiteral("disclosedStartingImage")), false);
    section.model->setDisclosed(true);
    EXPECT_EQ(section.defaults->boolForKey(QStringLiteral("disclosedStartingImage")), true);
}

TEST_F(StartingImageFixtures, DropsAndTheViewerImage)
{
    Section section;
    // A dropped file address is read as the image, as stored (no rotation), normalised.
    ASSERT_TRUE(section.model->performImageDrop(
        {QUrl::fromLocalFile(file("orient-6.jpg")), QUrl::fromLocalFile(file("square.png"))}));
    // Reading and decoding run off the main thread, so the main queue is served until the result
    // has been applied.
    testsupport::serveMainThreadUntil([&] { return section.model->hasImage(); });
    EXPECT_EQ(section.hub->startingImage()->size(), QSize(64, 64));
    // The expected picture is the 48 by 48 square from column 16 of the stored bitmap, scaled up
    // to the section's 64 by 64 target. The second file dropped, a plain purple square, would
    // differ clearly.
    EXPECT_LE(maxChannelDifference(*section.hub->startingImage(),
                                   QImage(file("orient-1-upright.png")).copy(16, 0, 48, 48).scaled(64, 64, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)),
              2)
        << "only the first item, unrotated";

    // Remote addresses are accepted and left alone; a FIFO is refused without blocking.
    section.hub->setStartingImage(nullptr);
    // True here means the drop was taken, not that an image will follow.
    EXPECT_TRUE(section.model->performImageDrop({QUrl(QStringLiteral("https://example.com/a.png"))}));
    const std::string fifo = (folder->path() / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The pipe has no writer, so an ordinary open for reading would wait for one and hang the main
    // thread.
    EXPECT_FALSE(section.model->performImageDrop({QUrl::fromLocalFile(QString::fromStdString(fifo))}));
    EXPECT_FALSE(PhotoLibrary::readDroppedFile(QString::fromStdString(fifo)));
    // Bytes that are no image change nothing.
    EXPECT_TRUE(section.model->performImageDrop({}, QByteArray("not an image")));
    // Both steps are needed before checking that nothing changed: the pool has to finish, and then
    // whatever it posted has to be delivered. Without them the check could pass too early.
    PhotoLibrary::importPool().waitForDone();
    testsupport::runMainQueueUntilIdle();
    EXPECT_FALSE(section.model->hasImage());

    // The viewer image, normalised on the main thread and set through the main queue.
    section.imageSlots.setLastGeneratedImage(makeImageHandle(filled(Qt::yellow, 100)));
    section.model->useViewerImageAsStartingImage();
    // Still empty, because the action posts the image instead of setting it directly.
    EXPECT_FALSE(section.model->hasImage());
    testsupport::runMainQueueUntilIdle();
    ASSERT_TRUE(section.model->hasImage());
    // The viewer picture was 100 by 100, so the size shows that it was brought to the target
    // before it was set.
    EXPECT_EQ(section.hub->startingImage()->size(), QSize(64, 64));
}

TEST_F(StartingImageFixtures, PickerUsesTheModelsOwnSizeWhileItsOriginalPackageRuns)
{
    // The output size settings are shared by the whole process, so they are saved here and
    // published again after the loop.
    const OutputSizeSettings saved = currentOutputSizeSettings();
    struct Row {
        bool computeUnits;  // the original package runs
        QSize expected;
    };
    // The model's own size is 768 in both rows. It is used when the flag is true, and with false
    // the import comes out at 512.
    for (const Row row : {Row{true, QSize(768, 768)}, Row{false, QSize(512, 512)}}) {
        publishOutputSizeSettings({QSizeF(768, 768), false, row.computeUnits});
        // Built without a size provider or loader, unlike the Section's model, so it takes the
        // published settings and reads the real file.
        PhotoLibraryModel photos;
        photos.setImageSelection(QUrl::fromLocalFile(file("wide.png")));
        testsupport::serveMainThreadUntil([&] { return !photos.isLoading(); });
        ASSERT_EQ(photos.imageState().kind(), ImageKind::success) << row.computeUnits;
        EXPECT_EQ(photos.imageState().image()->size(), row.expected) << row.computeUnits;
    }
    publishOutputSizeSettings(saved);

    PhotoLibraryModel photos;
    photos.setImageSelection(QUrl::fromLocalFile(file("not-an-image.jpg")));
    testsupport::serveMainThreadUntil([&] { return !photos.isLoading(); });
    // The same default path with a file that is no image: loading has to end in the failed state
    // rather than stay pending.
    EXPECT_TRUE(photos.isFailed());
}

namespace {

// A photo-like picture: four coloured quadrants with a diagonal band.
QImage samplePicture()
{
    QImage image(512, 512, QImage::Format_RGB32);
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x) {
            const bool band = std::abs(x - y) < 40;
            // The half in x picks the red and the half in y picks the green, which makes four
            // quadrants. At (300, 100), outside the band, the pixel is (40, 80, 100). The blue
            // reaches 1022 / 4 = 255 in the last corner, so it stays within a byte.
            image.setPixel(x, y, band ? qRgb(250, 250, 250) : qRgb(x < 256 ? 200 : 40, y < 256 ? 80 : 180, (x + y) / 4));
        }
    return image;
}

}  // namespace

TEST(StartingImageScreens, PlaceholderDisabledWellDropAndFailure)
{
    struct Case {
        const char* name;
        DeviceIdiom idiom;
        bool encoder;
        std::function<void(Section&)> arrange;
    };
    const Case cases[] = {
        {"guide-placeholder-phone", DeviceIdiom::phone, true, [](Section&) {}},
        {"guide-disabled-phone", DeviceIdiom::phone, false, [](Section&) {}},
        {"guide-well-desktop", DeviceIdiom::desktop, true, [](Section& s) {
             s.hub->setStartingImage(makeImageHandle(samplePicture()));
             s.hub->setStrength(0.75);
         }},
        {"guide-drop-hover-desktop", DeviceIdiom::desktop, true, [](Section& s) { s.model->setTargeted(true); }},
        {"guide-failure-phone", DeviceIdiom::phone, true, [](Section& s) {
             // This leaves a load pending in the ControlledLoader; the setup below finishes it
             // with a failure.
             s.photos->setImageSelection(QUrl::fromLocalFile(QStringLiteral("/x.jpg")));
         }},
    };
    for (const auto& c : cases) {
        // Declared before the section, whose photo model keeps a function that points at this
        // loader.
        ControlledLoader loader;
        Section section(loader.loader(), {{QString::fromUtf8(StartingImage::disclosedStartingImageKey), true}});
        {
            testsupport::ScreenUnderTest screen(
                QUrl::fromLocalFile(QStringLiteral(KAVRO_SCREEN_PAGES_DIR "/GuideImagePage.qml")), c.idiom,
                [&](QQmlEngine& engine, ScreenKit& kit) {
                    // The image store belongs to the screen's kit, which is available inside this
                    // callback, so the view model is made here and replaces the one from the
                    // Section constructor.
                    section.model = std::make_unique<StartingImageViewModel>(StartingImageViewModel::Parts{
                        section.hub.get(), section.defaults.get(), section.photos.get(), nullptr, &section.imageSlots,
                        &kit.images(), c.encoder, QStringLiteral("Tiny SD"), [] { return QSize(64, 64); }});
                    // Runs after the view model has been replaced, because the hover case sets its
                    // state on the model itself.
                    c.arrange(section);
                    // Just the failure case has made a request by now; the other cases skip this
                    // block.
                    if (!loader.calls.empty()) {
                        loader.calls[0].done({std::nullopt, QString::fromUtf8(PhotoLibrary::importFailedDescription)});
                        // Delivers the failure now, so the notice is already up when the view
                        // model is handed to the page.
                        testsupport::runMainQueueUntilIdle();
                    }
                    engine.rootContext()->setContextProperty(QStringLiteral("startingViewModel"), section.model.get());
                });
            ASSERT_TRUE(screen.problems().isEmpty()) << c.name << ": " << screen.problems().toStdString();
            const std::string differences = testsupport::checkScreen(screen, c.name, {}, screenPaths);
            EXPECT_TRUE(differences.empty()) << c.name << ":\n" << differences;
        }
        // Sent after the screen has gone out of scope, so that objects it left for deferred
        // deletion are removed before the next case starts.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
