// Paths, DPI, images, style sheets, language and captions.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "componentstrings.h"
#include "dpiinfo.h"
#include "imagemanager.h"
#include "stylemanager.h"
#include "tarvlocale.h"
#include "test_support.h"
#include "uipathmanager.h"

using tarvkel_test::WarningCatcher;

namespace {

// Checks the library's shared managers by giving them known files and settings and reading back
// what they make of them. One fixture points the path manager at temporary folders and writes an
// index and PNG files there; the style fixture builds on it and also initialises the image
// manager, whose folders the style sheets refer to; the language fixture redirects the preferences
// through an environment variable. Paths must be set before the image manager is initialised, and
// that must come before images are read. The managers keep their state between calls, so tests of
// first use need them untouched.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A fatal assertion needs a function that returns void, and it leaves this helper only: the
    // caller carries on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

void writePng(const QString& path, int w, int h, QColor colour) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(colour);
    ASSERT_TRUE(image.save(path, "PNG"));
}

// A resource folder of our own: images.json and PNG files as given.
class ImageFolder : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_resources = m_dir.path() + "/res";
        m_userData = m_dir.path() + "/user";
        UIPathManager::getInstance().setPath("resource_path", m_resources);
        UIPathManager::getInstance().setPath("user_data_path", m_userData);
    }
    // Names in images can be looked up later; names in tmp_images are written to disk as prepared
    // files and are not registered for look-up. A test may write the index again and initialise
    // once more to change the lists.
    void writeIndex(const QStringList& images, const QStringList& tmpImages) {
        QJsonObject root;
        root["images"] = QJsonArray::fromStringList(images);
        root["tmp_images"] = QJsonArray::fromStringList(tmpImages);
        writeFile(m_resources + "/images.json", QJsonDocument(root).toJson());
    }
    // The state is part of the name given here: full_hover is the hover picture of full, while the
    // normal state has no suffix.
    QString image(const QString& file) const { return m_resources + "/images/" + file + ".png"; }

    QTemporaryDir m_dir;
    QString m_resources;
    QString m_userData;
};

}  // namespace

// ---- Path manager ----

TEST(PathManager, OverwriteWarnsAndKeepsTheSecondPath) {
    // The catcher must exist before the first setPath(), and log_path must be unset at that point,
    // or the first check could not show that a new key gives no warning.
    WarningCatcher warnings;
    UIPathManager& paths = UIPathManager::getInstance();
    paths.setPath("log_path", "/first");
    EXPECT_TRUE(warnings.messages().isEmpty());
    paths.setPath("log_path", "/second");
    EXPECT_EQ(warnings.messages(), QStringList{"Existing path is /first with key log_path but overwrite it now"});
    EXPECT_EQ(paths.getPath("log_path"), "/second");
}

TEST(PathManager, KeysAreCaseSensitiveAndTheEmptyKeyIsOrdinary) {
    UIPathManager& paths = UIPathManager::getInstance();
    paths.setPath("resource_path", "/lower");
    paths.setPath("Resource_path", "/upper");
    paths.setPath("", "/empty");
    EXPECT_EQ(paths.getPath("resource_path"), "/lower");
    EXPECT_EQ(paths.getPath("Resource_path"), "/upper");
    EXPECT_EQ(paths.getPath(""), "/empty");
}

TEST(PathManager, MissingKeyWarnsAndIsNotAdded) {
    WarningCatcher warnings;
    UIPathManager& paths = UIPathManager::getInstance();
    EXPECT_EQ(paths.getPath("command_path"), QString());
    EXPECT_EQ(warnings.messages(), QStringList{"Cannot find path by key command_path"});
    warnings.clear();
    // If the look-up had inserted an empty entry, as operator[] on a QMap does, this call would
    // count as an overwrite and warn. The catcher is cleared first so that only this call is
    // heard.
    paths.setPath("command_path", "/bin");
    EXPECT_TRUE(warnings.messages().isEmpty()) << "a failed look-up must not register the key";
}

// ---- DPI ----

TEST(DpiInfo, MeasuresThePinnedScreen) {
    EXPECT_DOUBLE_EQ(DPIinfo::getInstance().getDPI(), tarvkel_test::expectedDpi());
    EXPECT_DOUBLE_EQ(DPIinfo::getInstance().getDPR(), tarvkel_test::expectedDpr());
}

struct ScaleCase {
    double dpi;
    const char* in;
    const char* out;
};

// A number directly followed by lower-case px is multiplied by the factor and cut to a whole
// number: 13 * 1.5 = 19.5 gives 19, and 0.5 at factor 1 gives 0. Nothing need separate the number
// from what stands before it, so a12px becomes a24px and -3px becomes -6px. PX, a space before px
// and the unit em are left alone. A leading zero is lost, since 010 is written back as 10.
TEST(DpiInfo, ScaledStyleSheetTable) {
    const ScaleCase cases[] = {
        {1.0, "width: 12px;", "width: 12px;"},
        {1.0, "border: 0.5px solid;", "border: 0px solid;"},
        {1.0, "margin: 1.5px 3px;", "margin: 1px 3px;"},
        {1.5, "font-size: 13px;", "font-size: 19px;"},
        {1.5, "width: 1000px; color: red;", "width: 1500px; color: red;"},
        {2.0, "a12px", "a24px"},
        {2.0, "margin: -3px;", "margin: -6px;"},
        {2.0, "12PX 12 px 12em", "12PX 12 px 12em"},
        {1.0, "010px", "10px"},
        {2.0, "", ""},
        {2.0, "color: red;", "color: red;"},
        {1.25, "padding: 0px 16px 0px 8px;", "padding: 0px 20px 0px 10px;"},
    };
    for (const ScaleCase& c : cases) {
        // An instance is built with the row's own factor in place of the shared one, so the table
        // does not depend on the screen.
        DPIinfo info(c.dpi, 1.0);
        EXPECT_EQ(info.getScaledStyleSheet(c.in), QString(c.out)) << c.dpi << " " << c.in;
    }
}

// ---- Image manager ----

TEST_F(ImageFolder, AskedBeforeInitialiseGivesNullAndWarningNotAnAbort) {
    // The image manager must not have been initialised yet. The three calls below each give an
    // empty result and one warning, which makes the count of 3.
    WarningCatcher warnings;
    EXPECT_TRUE(getGlobalImage("app_img", ImageManager::normal).isNull());
    EXPECT_TRUE(ImageManager::getInstance().getImageFolder().isEmpty());
    EXPECT_TRUE(ImageManager::getInstance().getTempImageFolder().isEmpty());
    EXPECT_EQ(warnings.count("ImageManager is not initialized"), 3);
}

TEST_F(ImageFolder, StatesMissingVariantAndUnknownName) {
    writeIndex({"full", "only_normal", "none_at_all"}, {"prepared"});
    writePng(image("full"), 64, 64, Qt::red);
    writePng(image("full_hover"), 64, 64, Qt::green);
    writePng(image("full_click"), 64, 64, Qt::blue);
    writePng(image("full_disable"), 64, 64, Qt::gray);
    writePng(image("only_normal"), 64, 64, Qt::yellow);
    writePng(image("prepared"), 64, 64, Qt::cyan);
    ImageManager::getInstance().initialize(ImageManager::InitOnDemand);
    WarningCatcher warnings;

    // The colours stand in the order of the state numbers 0 to 3, which the loop casts to
    // ImageType: normal, hover, click, disable. The warnings print the same numbers, type 1 for
    // hover and type 3 for disable.
    const QColor expected[] = {Qt::red, Qt::green, Qt::blue, Qt::gray};
    const double dpi = DPIinfo::getInstance().getDPI();
    const double dpr = DPIinfo::getInstance().getDPR();
    for (int state = 0; state < 4; ++state) {
        const QPixmap p = getGlobalImage(QString("full"), ImageManager::ImageType(state));
        ASSERT_FALSE(p.isNull()) << state;
        EXPECT_EQ(p.toImage().pixelColor(2, 2), expected[state]) << state;
        // Pictures are shown at a quarter of their file size: 64 * 0.25 = 16, which is scaled by
        // dpi, rounded, scaled by dpr and rounded again. With dpi 1.5 and dpr 2 that is 24 and
        // then 48 pixels.
        EXPECT_EQ(p.width(), qRound(qRound(16 * dpi) * dpr));
        EXPECT_DOUBLE_EQ(p.devicePixelRatio(), dpr);
    }
    EXPECT_TRUE(warnings.messages().isEmpty());

    const QPixmap normal = getGlobalImage("only_normal", ImageManager::normal);
    EXPECT_TRUE(warnings.messages().isEmpty());
    const QPixmap hover = getGlobalImage("only_normal", ImageManager::hover);
    EXPECT_EQ(warnings.messages(), QStringList{"Cannot load pixmap only_normal with type 1 [use default icon]"});
    EXPECT_EQ(hover.toImage(), normal.toImage());

    warnings.clear();
    // The name is in the index but has no file, so there is no normal picture to fall back on: the
    // result is null, with one warning and not two.
    EXPECT_TRUE(getGlobalImage("none_at_all", ImageManager::disable).isNull());
    EXPECT_EQ(warnings.messages(), QStringList{"Cannot load pixmap none_at_all with type 3 [use default icon]"});

    warnings.clear();
    EXPECT_TRUE(getGlobalImage("no_such_image", ImageManager::normal).isNull());
    EXPECT_TRUE(getGlobalImage("prepared", ImageManager::normal).isNull()) << "tmp_images are not registered";
    // The cast picks the const char* overload. A null pointer is taken as an empty name, which is
    // why the last message ends after the space. Names that are not registered give a message
    // without a state number.
    EXPECT_TRUE(getGlobalImage(static_cast<const char*>(nullptr), ImageManager::normal).isNull());
    EXPECT_EQ(warnings.messages(),
              (QStringList{"Cannot load pixmap no_such_image", "Cannot load pixmap prepared", "Cannot load pixmap "}));
}

TEST_F(ImageFolder, RoundsHalvesAwayFromZeroAfterEachStep) {
    writeIndex({"odd"}, {});
    writePng(image("odd"), 30, 30, Qt::red);
    ImageManager::getInstance().initialize(ImageManager::InitAll);
    const double dpi = DPIinfo::getInstance().getDPI();
    const double dpr = DPIinfo::getInstance().getDPR();
    // 30 * 0.25 = 7.5 -> 8, then * dpi, then * dpr.
    const int side = qRound(qRound(8 * dpi) * dpr);
    const QPixmap p = getGlobalImage("odd", ImageManager::normal);
    // Rounding after each step can be seen with dpi 1 and dpr 2: 7.5 becomes 8 and then 16, while
    // a single rounding at the end would give 15.
    EXPECT_EQ(p.size(), QSize(side, side));
    EXPECT_DOUBLE_EQ(p.devicePixelRatio(), dpr);
}

TEST_F(ImageFolder, PreparedImagesDropSpacesAndIgnoreThePixelRatio) {
    writeIndex({}, {"bg top", "missing_source"});
    writePng(image("bgtop"), 40, 20, Qt::red);
    ImageManager::getInstance().initialize(ImageManager::InitOnDemand);
    const QString folder = ImageManager::getInstance().getTempImageFolder();
    EXPECT_EQ(folder, m_userData + "/tmp_images");
    QImage prepared(folder + "/tmp_bgtop.png");
    ASSERT_FALSE(prepared.isNull());
    const double dpi = DPIinfo::getInstance().getDPI();
    // Prepared files are quartered and scaled by dpi only: 40 by 20 gives 10 by 5, and at dpi 1.5
    // it is 15 by 8, since 7.5 rounds up.
    EXPECT_EQ(prepared.size(), QSize(qRound(10 * dpi), qRound(5 * dpi)));
    // A source that cannot be found still leaves a file, of zero bytes, so the file's existence
    // does not tell whether the picture was prepared.
    QFileInfo empty(folder + "/tmp_missing_source.png");
    EXPECT_TRUE(empty.exists());
    EXPECT_EQ(empty.size(), 0);
}

TEST_F(ImageFolder, ReinitialiseRegistersAgainAndKeepsOldNames) {
    writeIndex({"a", "a"}, {});
    writePng(image("a"), 64, 64, Qt::red);
    ImageManager::getInstance().initialize(ImageManager::InitOnDemand);
    // This look-up has to come before the files change. It loads the red picture, which the second
    // initialise must then keep although a.png on disk has turned blue.
    EXPECT_EQ(getGlobalImage("a", ImageManager::normal).toImage().pixelColor(1, 1), QColor(Qt::red));
    writeIndex({"b"}, {});
    writePng(image("a"), 64, 64, Qt::blue);
    writePng(image("b"), 64, 64, Qt::green);
    ImageManager::getInstance().initialize(ImageManager::InitOnDemand);
    // "a" is no longer listed: it stays registered and keeps its loaded picture.
    EXPECT_EQ(getGlobalImage("a", ImageManager::normal).toImage().pixelColor(1, 1), QColor(Qt::red));
    EXPECT_EQ(getGlobalImage("b", ImageManager::normal).toImage().pixelColor(1, 1), QColor(Qt::green));
}

TEST_F(ImageFolder, UnreadableIndexRegistersNothingSilently) {
    // The text is not valid JSON. Initialise stays silent, and the effect shows only when a name
    // is asked for.
    writeFile(m_resources + "/images.json", "[not an object");
    WarningCatcher warnings;
    ImageManager::getInstance().initialize(ImageManager::InitOnDemand);
    EXPECT_TRUE(warnings.messages().isEmpty());
    EXPECT_TRUE(getGlobalImage("app_img", ImageManager::normal).isNull());
}

TEST(ImageManagerPaths, WithoutResourcePathTheFoldersAreAtTheRoot) {
    QTemporaryDir dir;
    // resource_path must be unset here, so the test does without the fixture that sets it. An
    // empty value in front of /images gives a path at the root; user_data_path is set, so the
    // prepared folder lies under it.
    UIPathManager::getInstance().setPath("user_data_path", dir.path());
    ImageManager::getInstance().initialize(ImageManager::InitOnDemand);
    EXPECT_EQ(ImageManager::getInstance().getImageFolder(), "/images");
    EXPECT_EQ(ImageManager::getInstance().getImageFullPath("x"), "/images/x.png");
    EXPECT_EQ(ImageManager::getInstance().getTempImageFullPath("y"), dir.path() + "/tmp_images/tmp_y.png");
}

// ---- Style manager ----

class StyleFiles : public ImageFolder {
protected:
    // The base fixture sets the paths, then an empty index is written and the image manager
    // initialised, because the style sheets' placeholders are replaced with that manager's
    // folders. Uninitialised, it would return empty folders and warn.
    void SetUp() override {
        ImageFolder::SetUp();
        writeIndex({}, {});
        ImageManager::getInstance().initialize(ImageManager::InitOnDemand);
    }
    QString sheetFile(const QString& name, const QByteArray& text) {
        const QString path = m_dir.path() + "/" + name;
        writeFile(path, text);
        return path;
    }
};

TEST_F(StyleFiles, SectionsCommentsAndPlaceholders) {
    // The first file carries the odd cases: text before a heading, comments of both kinds, a
    // comment over two lines, a name with a space, and two lines that look like headings.
    const QString first = sheetFile("first.stylesheet",
                                    "preamble;\n"
                                    "== component.a ==\n"
                                    "color: red; // note\n"
                                    "border: none;\n"
                                    "x /* one */ y /* two */ z\n"
                                    "/* spans\n"
                                    "lines */\n"
                                    "== component.shared ==\n"
                                    "first\n"
                                    "==a b==\n"
                                    "== x\n"
                                    "== ==\n"
                                    "carried\n");
    const QString second = sheetFile("second.stylesheet",
                                     "== component.shared ==\n"
                                     "second\n"
                                     "== component.url ==\n"
                                     "image: url(IMG_LOC//icon.png); // comment\n"
                                     "border-image: url(\"http://example.invalid/a.png\");\n"
                                     "icon: \"a//b\";\n"
                                     "tmp: TMPIMG_LOC/tmp_x.png;\n");
    WarningCatcher warnings;
    StyleManager& styles = StyleManager::getInstance();
    styles.initialize({first, m_dir.path() + "/absent.stylesheet", second});
    EXPECT_EQ(warnings.messages(), QStringList{"file " + m_dir.path() + "/absent.stylesheet not exist"});

    // Text before the first heading goes into the first section. The // comment takes its line
    // break with it, so border: none follows on the same line. Comments within a line are cut but
    // the spaces on both sides stay, which leaves x, y and z two spaces apart; the comment over
    // two lines is kept as it is.
    EXPECT_EQ(styles.getStyleSheet("component.a", true),
              "\npreamble;\ncolor: red; border: none;\nx  y  z\n/* spans\nlines */");
    // "== x" is no heading; "== ==" names nothing, so its lines (and the first
    // file's closing line break) carry on into the next named section.
    EXPECT_EQ(styles.getStyleSheet("ab", true), "\n== x");
    // The earlier file's text for this section is gone, replaced by the later one. It starts with
    // carried because no named section had taken those lines before the second file's heading.
    EXPECT_EQ(styles.getStyleSheet("component.shared", true), "\ncarried\n\nsecond");
    const QString url = styles.getStyleSheet("component.url", true);
    const QString images = ImageManager::getInstance().getImageFolder();
    const QString prepared = ImageManager::getInstance().getTempImageFolder();
    EXPECT_TRUE(url.contains("image: url(" + images + "//icon.png); ")) << url.toStdString();
    EXPECT_FALSE(url.contains("comment"));
    EXPECT_TRUE(url.contains("url(\"http://example.invalid/a.png\");")) << url.toStdString();
    EXPECT_TRUE(url.contains("icon: \"a//b\";"));
    EXPECT_TRUE(url.contains("tmp: " + prepared + "/tmp_x.png;")) << url.toStdString();
    // TMPIMG_LOC contains IMG_LOC. Replacing the shorter name first would leave TMP in front of
    // the image folder, and this check guards against that.
    EXPECT_FALSE(url.contains("TMP" + images));
}

TEST_F(StyleFiles, UnknownSectionWarnsEveryTimeAndScalingHappensOnRequest) {
    const QString file =
        sheetFile("s.stylesheet", "== component.sized ==\nQLabel { font-size: 13px; margin: 1.5px; }\n");
    StyleManager& styles = StyleManager::getInstance();
    styles.initialize({file});
    WarningCatcher warnings;
    EXPECT_EQ(getStyleSheet("component.nothing"), QString());
    EXPECT_EQ(getStyleSheet(QString("component.nothing")), QString());
    EXPECT_EQ(getStyleSheet(static_cast<const char*>(nullptr)), QString());
    EXPECT_EQ(warnings.messages(),
              (QStringList{"Cannot find stylesheet component.nothing", "Cannot find stylesheet component.nothing",
                           "Cannot find stylesheet "}));
    const DPIinfo& dpi = DPIinfo::getInstance();
    // Without the second argument the sizes are scaled and cut to whole numbers: at dpi 1.5, 13px
    // gives 19px and 1.5px gives 2px, from 2.25. With true, as below, the text comes back
    // unscaled.
    EXPECT_EQ(getStyleSheet("component.sized"), QString("\nQLabel { font-size: %1px; margin: %2px; }\n")
                                                    .arg(int(13 * dpi.getDPI()))
                                                    .arg(int(1.5 * dpi.getDPI())));
    // The file's own last line break and the one added after each file leave an empty last line.
    EXPECT_EQ(getStyleSheet("component.sized", true), "\nQLabel { font-size: 13px; margin: 1.5px; }\n");
}

TEST_F(StyleFiles, SecondInitialiseAddsAndReplaces) {
    StyleManager& styles = StyleManager::getInstance();
    styles.initialize({sheetFile("one", "== component.keep ==\nk\n== component.swap ==\none\n")});
    // The second call adds to the first: component.keep survives because the new file does not
    // name it, and component.swap is replaced as a whole, not appended to.
    styles.initialize({sheetFile("two", "== component.swap ==\ntwo\n")});
    EXPECT_EQ(styles.getStyleSheet("component.keep", true), "\nk");
    EXPECT_EQ(styles.getStyleSheet("component.swap", true), "\ntwo\n");
}

// ---- The library's own resources ----

TEST(Resources, EveryNamedImageLoadsWithItsStates) {
    QTemporaryDir dir;
    tarvkel_test::setUpLibrary(dir.path());
    WarningCatcher warnings;
    const char* const stateful[] = {"bt_pagebar_backend", "bt_pagebar_back", "bt_pagebar_next", "bt_pagebar_nextend",
                                    "bt_pagebar_refresh"};
    for (const char* name : stateful) {
        QImage previous;
        for (int state = 0; state < 4; ++state) {
            const QPixmap p = getGlobalImage(name, ImageManager::ImageType(state));
            ASSERT_FALSE(p.isNull()) << name << " " << state;
            EXPECT_NE(p.toImage(), previous) << name << ": state " << state << " looks like the one before";
            previous = p.toImage();
        }
    }
    const char* const plain[] = {"app_img",
                                 "icon_information",
                                 "icon_warning",
                                 "icon_question",
                                 "bg_tutorial_l",
                                 "bg_tutorial_r",
                                 "bg_tutorial_t",
                                 "bg_tutorial_b",
                                 "bg_tutorial_lt",
                                 "bg_tutorial_rt",
                                 "bg_tutorial_lb",
                                 "bg_tutorial_rb",
                                 "icn_info",
                                 "radio_button_check",
                                 "radio_button_uncheck",
                                 "grid_sort_up",
                                 "grid_sort_down",
                                 "number_one",
                                 "number_two",
                                 "qrcode_migrate_tutorial",
                                 "permission_qrcode",
                                 "permission_fda",
                                 "permission_fda_13",
                                 "permission_kext",
                                 "permission_kext_13",
                                 "permission_reduced_security"};
    for (const char* name : plain)
        EXPECT_FALSE(getGlobalImage(name, ImageManager::normal).isNull()) << name;
    // A missing state file would have given the normal picture with a warning, so an empty list
    // shows that no state fell back.
    EXPECT_TRUE(warnings.messages().isEmpty()) << warnings.messages().join("\n").toStdString();
    // Style sheets point at the prepared check boxes.
    for (const char* prepared : {"tmp_checkbox_unchecked", "tmp_checkbox_checked", "tmp_checkbox_warning_checked"}) {
        // The file is loaded, not just looked for, because a source that is missing leaves an
        // empty file behind.
        EXPECT_FALSE(QImage(dir.path() + "/tmp_images/" + prepared + ".png").isNull()) << prepared;
    }
}

TEST(Resources, EveryNamedSectionExists) {
    QTemporaryDir dir;
    tarvkel_test::setUpLibrary(dir.path());
    const char* const sections[] = {"component.apply_button",
                                    "component.cancel_button",
                                    "component.reset_button",
                                    "component.default_button",
                                    "component.red_button",
                                    "component.select_paging_button",
                                    "component.nonselect_paging_button",
                                    "component.icon_button",
                                    "component.checkbox",
                                    "component.checkbox_warning",
                                    "component.label_checkbox_warning",
                                    "component.label",
                                    "component.message_sheet_processing",
                                    "component.message_sheet_other",
                                    "component.message_sheet_text",
                                    "component.message_sheet_informative_text",
                                    "component.scrollarea",
                                    "component.scrollbar",
                                    "component.info_message_box",
                                    "component.warning_message_box",
                                    "component.upgrading_message_box",
                                    "component.confirm_message_box",
                                    "component.lineedit",
                                    "component.lineedit_label",
                                    "component.paging_bar_border",
                                    "component.paging_bar_label",
                                    "component.paging_bar_rightmost_label",
                                    "component.menu",
                                    "component.radio_button",
                                    "component.combobox",
                                    "component.table",
                                    "component.table_header",
                                    "component.tree_item",
                                    "color_block",
                                    "border_color_block_param",
                                    "footbar_widget",
                                    "text_13px_grey_tier2"};
    for (const char* name : sections)
        EXPECT_TRUE(StyleManager::getInstance().contains(name)) << name;
    // The prepared check boxes are found where the style sheet says.
    const QString checkbox = getStyleSheet("component.checkbox");
    // Captures what stands between url( and the next closing bracket, so the paths are taken from
    // the sheet after its placeholders have been replaced.
    const QRegularExpression url("url\\(([^)]*)\\)");
    for (auto it = url.globalMatch(checkbox); it.hasNext();) {
        const QString path = it.next().captured(1);
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
    }
    // Colour slots take their arguments.
    EXPECT_TRUE(getStyleSheet("color_block").arg("#057FEB").contains("#057FEB"));
    // arg() with two strings fills two slots in one pass. The check looks for the second colour,
    // so a sheet with a single slot would fail.
    EXPECT_TRUE(getStyleSheet("border_color_block_param").arg("#FFFFFF", "#C6D4E0").contains("#C6D4E0"));
}

// ---- Locale ----

class Locale : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_root.isValid());
        // The variable makes the preferences be looked for under the temporary folder, away from
        // the machine's own settings. TearDown() removes it so that later tests do not inherit a
        // folder that is gone.
        qputenv("STOWMERE_ROOT", m_root.path().toUtf8());
    }
    void TearDown() override { qunsetenv("STOWMERE_ROOT"); }
    // Writes the list as a property list under Library/Preferences, replacing the former file of
    // that domain. Another domain gives a second file beside the global one. Entries go in as they
    // are, in the order given, so they must need no XML escaping.
    void setGlobalLanguages(const QStringList& languages, const char* domain = ".GlobalPreferences") {
        QByteArray items;
        for (const QString& l : languages)
            items += "<string>" + l.toUtf8() + "</string>";
        writeFile(m_root.path() + "/Library/Preferences/" + domain + ".plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>AppleLanguages</key><array>" +
                      items + "</array></dict></plist>\n");
    }
    QTemporaryDir m_root;
};

TEST_F(Locale, LanguageRulesTable) {
    TarvLocale& locale = TarvLocale::getInstance();
    // The part before the underscore decides, except for Portuguese, where pt_br stands apart from
    // pt and pt_pt. Matching is case-sensitive, so PT_BR is unknown, and unknown or empty input
    // gives enu.
    const std::pair<const char*, const char*> cases[] = {
        {"en_us", "enu"}, {"ja_jp", "jpn"}, {"de_de", "deu"}, {"ko_kr", "krn"}, {"fr_fr", "fra"}, {"it_it", "ita"},
        {"es_es", "esn"}, {"ru_ru", "rus"}, {"da_dk", "dan"}, {"no_no", "nor"}, {"nb_no", "nor"}, {"nn_no", "nor"},
        {"sv_se", "sve"}, {"nl_nl", "nld"}, {"pl_pl", "plk"}, {"hu_hu", "hun"}, {"tr_tr", "trk"}, {"cs_cz", "csy"},
        {"pt", "ptg"},    {"pt_pt", "ptg"}, {"pt_br", "ptb"}, {"PT_BR", "enu"}, {"th_th", "enu"}, {"c", "enu"},
        {"en", "enu"},    {"", "enu"}};
    for (const auto& [in, out] : cases)
        EXPECT_EQ(locale.getLanguageByLocale(in), QString(out)) << in;
}

TEST_F(Locale, HostAdjustmentsAndDecidedLanguages) {
    TarvLocale& locale = TarvLocale::getInstance();
    // An override is kept under the language alone, so fr also covers fr_ca and es covers es_mx.
    locale.setLanguageMap("de", "ger");
    locale.setLanguageMap("fr", "fre");
    locale.setLanguageMap("es", "spn");
    EXPECT_EQ(locale.getLanguageByLocale("de_de"), "ger");
    EXPECT_EQ(locale.getLanguageByLocale("fr_ca"), "fre");
    EXPECT_EQ(locale.getLanguageByLocale("es_mx"), "spn");
    // Entries for pt and zh can be set but do not change the answer: those two languages have
    // rules of their own. zh_cn gives cht here because the temporary folder holds no preferences.
    locale.setLanguageMap("pt", "xxx");
    locale.setLanguageMap("zh", "yyy");
    EXPECT_EQ(locale.getLanguageByLocale("pt_br"), "ptb");
    EXPECT_EQ(locale.getLanguageByLocale("zh_cn"), "cht");
}

TEST_F(Locale, ChineseFollowsThePreferredLanguages) {
    TarvLocale& locale = TarvLocale::getInstance();
    EXPECT_EQ(locale.getLanguageByLocale("zh_cn"), "cht") << "no preference at all";
    // The file is rewritten between look-ups and the next one must see the change, so an answer
    // may not be kept from an earlier call.
    setGlobalLanguages({"zh-Hans-CN", "en-US"});
    EXPECT_EQ(locale.getLanguageByLocale("zh_cn"), "chs");
    EXPECT_EQ(locale.getLanguageByLocale("zh_tw"), "chs") << "the locale itself is not used";
    setGlobalLanguages({"zh-Hant-TW", "zh-Hans-CN"});
    EXPECT_EQ(locale.getLanguageByLocale("zh_cn"), "cht");
    setGlobalLanguages({});
    EXPECT_EQ(locale.getLanguageByLocale("zh_cn"), "cht");
    setGlobalLanguages({"zh-hans-cn"});
    EXPECT_EQ(locale.getLanguageByLocale("zh_cn"), "cht") << "the match is case-sensitive";
    // The application's own value comes before the global one.
    setGlobalLanguages({"zh-Hant-TW"});
    // This step comes last because the application's file stays in place and would outweigh global
    // lists written after it.
    setGlobalLanguages({"zh-Hans"}, "com.tarvelon.stowmere-recovery");
    EXPECT_EQ(locale.getLanguageByLocale("zh_cn"), "chs");
}

TEST_F(Locale, DefaultLanguageLowersTheSystemLocale) {
    // The rules are case-sensitive, so the system name has to be lowered first: de_DE becomes
    // de_de, which gives deu.
    const QString name = QLocale::system().name().toLower();
    EXPECT_EQ(TarvLocale::getInstance().getDefaultLanguage(), TarvLocale::getInstance().getLanguageByLocale(name));
}

// ---- Component strings ----

TEST(ComponentStringsTable, FallbackInstallAndReplace) {
    ComponentStrings& strings = ComponentStrings::getInstance();
    WarningCatcher warnings;
    EXPECT_EQ(strings.getString("ok"), "ok");
    EXPECT_EQ(warnings.messages(), QStringList{"Cannot find key in ComponentStrings ok"});

    QMap<QString, QString> host{{"ok", "OK"}, {"cancel", "Cancel"}};
    strings.installStrings(host);
    host["ok"] = "changed later";
    warnings.clear();
    EXPECT_EQ(strings.getString("ok"), "OK") << "the host's later change must not reach the table";
    // This is the fallback at work, not the installed value: keys are case-sensitive, so OK is
    // unknown and returned as it stands. The warnings below show it.
    EXPECT_EQ(strings.getString("OK"), "OK");
    EXPECT_EQ(strings.getString("today"), "today");
    EXPECT_EQ(strings.getString("today"), "today");
    EXPECT_EQ(warnings.messages(),
              (QStringList{"Cannot find key in ComponentStrings OK", "Cannot find key in ComponentStrings today",
                           "Cannot find key in ComponentStrings today"}));
    // Installing replaces the whole table, so an empty map removes cancel and its key is returned
    // again.
    strings.installStrings({});
    EXPECT_EQ(strings.getString("cancel"), "cancel");
}
