// The settings store on a temporary config folder: its key-file text, files with faults in
// them, and paths that name something other than a regular file.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CapturedLog.h"
#include "Linux/Settings/KeyFileSettings.h"
#include "Linux/Settings/KeyFileText.h"
#include "TempFolder.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    // A null value unsets the variable. The old value is copied first, because the pointer from
    // getenv need not stay valid once the environment changes.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

private:
    // Only the pointer is kept, so the name has to outlive the object; the tests here pass
    // literals.
    const char* name_;
    // Empty when the variable was not set, which is not the same as set to "": the destructor
    // unsets it in the first case and writes "" back in the second.
    std::optional<std::string> old_;
};

// Gives each test its own folder and its own log. Many tests check that the log stayed empty or
// got exactly one line, so one log shared between tests would break them.
class KeyFileSettingsTest : public testing::Test {
protected:
    std::string at(const std::string& relative) const { return folder.path() + "/" + relative; }

    fakes::TempFolder folder;
    // Initialised from folder, so it has to come after it.
    fs::path root{folder.path()};
    fakes::CapturedLog log;
};

// --- the key-file text ---

TEST(KeyFileText, WritesBackWhatItReadsByteForByte) {
    // Nothing is repaired or normalised on the way through: a missing last newline, a byte order
    // mark, Windows line ends, blank lines and plain binary all survive. The binary text passes
    // its length, 11, because it contains zero bytes.
    for (const std::string& text :
         {std::string(""), std::string("no newline at the end"), std::string("\n\n"),
          std::string("\xEF\xBB\xBF[settings]\r\nqmMode=pc\r\n"),
          std::string("\x89PNG\r\n\x1a\n\0\0\xff", 11), std::string("[a\n=x\n  [b]  \n#c")}) {
        EXPECT_EQ(KeyFileText(text).text(), text);
    }
}

TEST(KeyFileText, ReadsWhatGKeyFileWritesAndTheOtherWayRound) {
    // Picked for what the format has to escape or could misread: blanks at either end, line
    // breaks, tabs, backslashes, the empty value, the syntax characters "=", "#" and "[", and text
    // beyond ASCII.
    const std::vector<std::string> values = {
        "pc", " two\nlines ", "\ttab\\back\rslash", "",
        "  ", "trailing  ",   "a=b#c[d]",           "“typographic” …"};
    GKeyFile* glib = g_key_file_new();
    KeyFileText ours;
    for (size_t i = 0; i < values.size(); ++i) {
        std::string key = "k" + std::to_string(i);
        g_key_file_set_string(glib, "settings", key.c_str(), values[i].c_str());
        ours.set("settings", key, values[i]);
    }
    gsize length = 0;
    char* written = g_key_file_to_data(glib, &length, nullptr);
    // Copied by length, before GLib's buffer is freed on the next line.
    KeyFileText fromGlib(std::string(written, length));
    g_free(written);
    GKeyFile* back = g_key_file_new();
    std::string text = ours.text();
    ASSERT_TRUE(g_key_file_load_from_data(back, text.data(), text.size(), G_KEY_FILE_NONE, nullptr))
        << text;
    // Both directions are checked for each value: our reader on GLib's text, and GLib's reader on
    // ours.
    for (size_t i = 0; i < values.size(); ++i) {
        std::string key = "k" + std::to_string(i);
        EXPECT_EQ(fromGlib.value("settings", key), values[i]) << key;
        // GLib returns a newly allocated string, or null if the key cannot be read; it has to be
        // freed here.
        char* value = g_key_file_get_string(back, "settings", key.c_str(), nullptr);
        ASSERT_NE(value, nullptr) << key;
        EXPECT_EQ(std::string(value), values[i]) << key;
        g_free(value);
    }
    g_key_file_free(back);
    g_key_file_free(glib);
}

TEST(KeyFileText, ReadsTheLastOfAKeyAndChangesThatOne) {
    // The group appears twice. The later "qmMode" is the one in force, and the one in [other]
    // plays no part.
    KeyFileText text("[settings]\nqmMode=demo\n[other]\nqmMode=x\n[settings]\nqmMode=direct\n");
    EXPECT_EQ(text.value("settings", "qmMode"), "direct");
    // The change goes to the line that is read back. Changing the first one would have no effect,
    // since "direct" further down would still win.
    text.set("settings", "qmMode", "pc");
    // A new key goes to the end of the last [settings] group.
    text.set("settings", "qmAddress", "10.0.0.5:8080");
    EXPECT_EQ(text.text(), "[settings]\nqmMode=demo\n[other]\nqmMode=x\n[settings]\nqmMode=pc\n"
                           "qmAddress=10.0.0.5:8080\n");
    // Both parts of the group are merged into one map, later lines winning, so the "demo" of the
    // first part does not show.
    EXPECT_EQ(text.values("settings"), (std::map<std::string, std::string>{
                                           {"qmMode", "pc"}, {"qmAddress", "10.0.0.5:8080"}}));
    EXPECT_EQ(text.strayLines(), 0);
}

// --- files with faults: each is read as far as it can be, and written back whole ---

struct FaultyFile {
    std::string name;
    std::string text;
    std::map<std::string, std::string> read; // what the store reads from it
    std::string written;                     // the file after setString("qmMode", "pc")
    int stray;                               // lines it cannot read
};

void PrintTo(const FaultyFile& c, std::ostream* out) {
    *out << c.name;
}

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class FaultyFileTest : public KeyFileSettingsTest,
                       public testing::WithParamInterface<FaultyFile> {};

// Runs a faulty file through the whole cycle: read it, check the single report, change one key,
// compare the file byte by byte, and open it again.
TEST_P(FaultyFileTest, KeepsEveryKeyAndEveryLine) {
    const FaultyFile& c = GetParam();
    std::string path = folder.addFile("settings.ini", c.text);
    {
        KeyFileSettings settings(log, path);
        for (const char* key : {"qmMode", "qmAddress", "qmLandscape"}) {
            // A key that the row does not list has to come back as nullopt, not as an empty
            // string.
            auto expected = c.read.find(key);
            EXPECT_EQ(settings.stringForKey(key),
                      expected == c.read.end() ? std::nullopt : std::optional(expected->second))
                << key;
        }
        if (c.stray == 0) {
            EXPECT_TRUE(log.lines().empty());
        } else {
            // One line for the whole file, however many lines in it are unreadable, with the
            // singular for one.
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0], "Quillmere: the settings file " + path + " has " +
                                          std::to_string(c.stray) +
                                          (c.stray == 1 ? " line" : " lines") +
                                          " it cannot read; they are kept as they are");
        }
        settings.setString("qmMode", "pc");
        // The same value once more must change nothing; a second "qmMode" line would show in the
        // comparison below.
        settings.setString("qmMode", "pc");
    }
    EXPECT_EQ(folder.read("settings.ini"), c.written);
    KeyFileSettings again(log, path);
    EXPECT_EQ(again.stringForKey("qmMode"), "pc");
    // The other readable keys must survive the write. "qmMode" is left out because the test has
    // just replaced it.
    for (const auto& [key, value] : c.read) {
        if (key != "qmMode") {
            EXPECT_EQ(again.stringForKey(key), value) << key;
        }
    }
}

// The same two settings as file text and as the map expected from it; several rows use the pair,
// so change both together.
const std::string kept = "qmAddress=10.0.0.5:9000\nqmLandscape=true\n";
const std::map<std::string, std::string> keptRead = {{"qmAddress", "10.0.0.5:9000"},
                                                     {"qmLandscape", "true"}};

// Counts worth tracing: a broken header is unreadable and so is the key below it, as it belongs to
// no group, which makes 2. The ten binary bytes hold two newlines, so they are 3 lines. Writing to
// them adds a newline, 11 bytes of header and 10 of setting, 32 in all. An unreadable "qmMode"
// line is replaced where it stands, while a new key goes to the end of [settings], above the
// broken header. The changed line keeps its Windows line end.
INSTANTIATE_TEST_SUITE_P(
    Files, FaultyFileTest,
    testing::Values(
        FaultyFile{
            "StrayLine", "[settings]\nqmAddress=10.0.0.5:9000\nnot a setting\nqmLandscape=true\n",
            keptRead,
            "[settings]\nqmAddress=10.0.0.5:9000\nnot a setting\nqmLandscape=true\nqmMode=pc\n", 1},
        FaultyFile{"ByteOrderMark", "\xEF\xBB\xBF[settings]\n" + kept, keptRead,
                   "\xEF\xBB\xBF[settings]\n" + kept + "qmMode=pc\n", 0},
        FaultyFile{"KeyAboveTheGroup", "qmMode=demo\n[settings]\n" + kept, keptRead,
                   "qmMode=demo\n[settings]\n" + kept + "qmMode=pc\n", 1},
        FaultyFile{"ValueNotUtf8", "[settings]\nqmMode=\xff\xfe\n" + kept, keptRead,
                   "[settings]\nqmMode=pc\n" + kept, 1},
        FaultyFile{"BadEscape",
                   "[settings]\nqmAddress=\\q\nqmMode=demo\n",
                   {{"qmMode", "demo"}},
                   "[settings]\nqmAddress=\\q\nqmMode=pc\n",
                   1},
        FaultyFile{"BrokenHeaderEndsTheGroup",
                   "[settings]\nqmAddress=10.0.0.5:9000\n[settings\nqmLandscape=true\n",
                   {{"qmAddress", "10.0.0.5:9000"}},
                   "[settings]\nqmAddress=10.0.0.5:9000\nqmMode=pc\n[settings\nqmLandscape=true\n",
                   2},
        FaultyFile{"WindowsLineEnds",
                   "[settings]\r\nqmAddress=10.0.0.5:9000\r\nqmMode=demo\r\n",
                   {{"qmAddress", "10.0.0.5:9000"}, {"qmMode", "demo"}},
                   "[settings]\r\nqmAddress=10.0.0.5:9000\r\nqmMode=pc\r\n",
                   0},
        FaultyFile{"Binary",
                   std::string("\x89PNG\r\n\x1a\n\0\0", 10),
                   {},
                   std::string("\x89PNG\r\n\x1a\n\0\0\n[settings]\nqmMode=pc\n", 32),
                   3},
        FaultyFile{"NoNewlineAtTheEnd",
                   "[settings]\nqmAddress=10.0.0.5:9000",
                   {{"qmAddress", "10.0.0.5:9000"}},
                   "[settings]\nqmAddress=10.0.0.5:9000\nqmMode=pc\n",
                   0}),
    [](const auto& info) { return info.param.name; });

// --- paths that name no regular file ---

TEST_F(KeyFileSettingsTest, WritesThroughSymbolicLinksToTheirTarget) {
    std::string target = folder.addFile("real/target.ini", "# mine\n[settings]\nqmMode=demo\n");
    // A narrower mode than new files usually get, so a write that made a new file without copying
    // the mode would show.
    chmod(target.c_str(), 0600);
    // A relative target counts from the folder of the link, not from the current folder of the
    // process.
    fs::create_symlink("real/target.ini", root / "settings.ini");
    fs::create_symlink(root / "settings.ini", root / "chain.ini");
    // The target does not exist, but its folder does, since target.ini was put there. Writing
    // through this link has to create the file at the far end.
    fs::create_symlink("real/not-yet.ini", root / "dangling.ini");
    {
        KeyFileSettings settings(log, at("chain.ini"));
        EXPECT_EQ(settings.stringForKey("qmMode"), "demo");
        // Goes through two links, chain.ini and then settings.ini, before it reaches the real
        // file.
        settings.setString("qmAddress", "10.0.0.5:9000");
        KeyFileSettings(log, at("dangling.ini")).setString("qmMode", "pc");
    }
    // Renaming a new file over the path that was given would have put a regular file in place of
    // the link.
    EXPECT_TRUE(fs::is_symlink(root / "settings.ini"));
    EXPECT_TRUE(fs::is_symlink(root / "chain.ini"));
    EXPECT_TRUE(fs::is_symlink(root / "dangling.ini"));
    EXPECT_EQ(folder.read("real/target.ini"),
              "# mine\n[settings]\nqmMode=demo\nqmAddress=10.0.0.5:9000\n");
    struct stat info;
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the file keeps its mode";
    EXPECT_EQ(folder.read("real/not-yet.ini"), "[settings]\nqmMode=pc\n");
    EXPECT_TRUE(log.lines().empty());
}

struct OddPath {
    std::string name;
    // Makes the thing at `path`; false when this machine cannot (mknod needs root).
    bool (*make)(const std::string& path);
    // The middle part of the expected log line, between the path and "; settings are kept for this
    // run only".
    std::string why;
};

void PrintTo(const OddPath& c, std::ostream* out) {
    *out << c.name;
}

class OddPathTest : public KeyFileSettingsTest, public testing::WithParamInterface<OddPath> {};

TEST_P(OddPathTest, IsNeverReplaced) {
    std::string path = at("settings.ini");
    // Skips instead of failing, so the suite can also run without the rights to make a device
    // node.
    if (!GetParam().make(path))
        GTEST_SKIP() << "cannot make a " << GetParam().name << " here";
    struct stat before;
    // lstat looks at the thing itself. For the link that points to itself, stat would fail.
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    {
        KeyFileSettings settings(log, path);
        settings.setString("qmMode", "pc");
        settings.setString("qmAddress", "10.0.0.5:9000");
        // The store still answers from memory, so the program works on until it ends although
        // nothing reaches the disk.
        EXPECT_EQ(settings.stringForKey("qmMode"), "pc") << "kept for this run";
    }
    struct stat after;
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    // Inode and mode together show that the thing was neither swapped for a new file nor changed
    // in place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1)
        << "no temporary file left beside it";
    // Comparing the whole list also proves that the second write does not report the same trouble
    // again.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"Quillmere: the settings file " + path + " " +
                                        GetParam().why + "; settings are kept for this run only"}));
}

// Each row needs the type check for its own reason. Opening a FIFO for reading normally blocks
// until a writer comes, which would hang the program at start. The device node reads as an empty
// file, so its content would not give it away. The lambdas capture nothing, which lets them become
// plain function pointers.
INSTANTIATE_TEST_SUITE_P(
    Paths, OddPathTest,
    testing::Values(OddPath{"Folder", [](const std::string& p) { return fs::create_directory(p); },
                            "is not a regular file"},
                    OddPath{"Fifo",
                            [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; },
                            "is not a regular file"},
                    OddPath{"DeviceNode",
                            [](const std::string& p) {
                                return mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) ==
                                       0; // as /dev/null
                            },
                            "is not a regular file"},
                    OddPath{"SymlinkLoop",
                            [](const std::string& p) {
                                // The link names itself, so following it never ends and the system
                                // gives up with the error quoted in the row.
                                fs::create_symlink(p, p);
                                return true;
                            },
                            "cannot be read (Too many levels of symbolic links)"}),
    [](const auto& info) { return info.param.name; });

TEST_F(KeyFileSettingsTest, AFileReplacedByAFolderMeanwhileIsLeftAlone) {
    std::string path = folder.addFile("settings.ini", "[settings]\nqmMode=demo\n");
    // At this point the path is still a regular file, so what the store learned on opening it is
    // out of date by the first write. The kind of file has to be checked again then.
    KeyFileSettings settings(log, path);
    fs::remove(path);
    fs::create_directory(path);
    settings.setString("qmMode", "pc");
    // A second failed write adds no second line to the log.
    settings.setString("qmMode", "direct");
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Quillmere: the settings file " + path +
                                                     " is not a regular file; settings are kept "
                                                     "for this run only"}));
}

TEST_F(KeyFileSettingsTest, AFileThatCannotBeWrittenKeepsWhatItHolds) {
    // A regular file in a file system that takes no new files, whoever runs the test.
    const std::string path = "/proc/version";
    std::string before = fakes::TempFolder::readPath(path);
    // An empty text here would make the later comparison with "before" prove nothing.
    ASSERT_FALSE(before.empty());
    KeyFileSettings settings(log, path);
    settings.setString("qmMode", "pc");
    settings.setString("qmAddress", "10.0.0.5:9000");
    EXPECT_EQ(settings.stringForKey("qmMode"), "pc") << "kept for this run";
    EXPECT_EQ(fakes::TempFolder::readPath(path), before);
    auto lines = log.lines();
    // The first line is about the file's own text, which is not in key-file form. The two failed
    // writes share the second.
    ASSERT_EQ(lines.size(), 2u) << "what it cannot read, then what it cannot write, once";
    // Only the start is compared, since the reason in the parentheses is the system's error text.
    EXPECT_EQ(lines[1].rfind("Quillmere: the settings file /proc/version cannot be written (", 0),
              0u)
        << lines[1];
}

TEST_F(KeyFileSettingsTest, UnreachableStoreKeepsTheValueForThisRun) {
    // A regular file takes the place of the parent folder, so the path cannot be reached with any
    // rights, not even by root.
    folder.addFile("blocked", "a file where the folder should be");
    std::string path = at("blocked/settings.ini");
    KeyFileSettings settings(log, path);
    settings.setString("qmMode", "pc");
    EXPECT_EQ(settings.stringForKey("qmMode"), "pc");
    // The file in the way must not be removed to make room for the folder.
    EXPECT_EQ(folder.read("blocked"), "a file where the folder should be");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Quillmere: the settings file " + path +
                                                     " cannot be read (Not a directory); settings "
                                                     "are kept for this run only"}));
}

// --- the ordinary file ---

TEST_F(KeyFileSettingsTest, DefaultPathFollowsXdgConfigHome) {
    std::string config = (root / "config").string();
    std::string home = (root / "home").string();
    // The fallback is built from HOME, so it is set to a known folder for both halves of the test.
    ScopedEnv homeEnv("HOME", home.c_str());
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", config.c_str());
        EXPECT_EQ(KeyFileSettings::defaultPath(), config + "/quillmere/settings.ini");
    }
    // The cast gives the list one element type; a bare nullptr beside the literals would not
    // compile. Null leaves the variable unset, and the XDG rules have an empty or relative value
    // treated the same way.
    for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
        ScopedEnv xdg("XDG_CONFIG_HOME", unusable);
        EXPECT_EQ(KeyFileSettings::defaultPath(), home + "/.config/quillmere/settings.ini");
    }
}

TEST_F(KeyFileSettingsTest, WritesTheFileWithItsFoldersAndReadsItBack) {
    // Neither "fresh" nor "config" exists, so the store has to create each folder on the way to
    // the file.
    std::string config = (root / "fresh" / "config").string();
    ScopedEnv xdg("XDG_CONFIG_HOME", config.c_str());
    {
        KeyFileSettings settings(log);
        // A file that does not exist yet is the normal first start: no value, and, as the end of
        // the test checks, nothing in the log.
        EXPECT_FALSE(settings.stringForKey("qmMode"));
        settings.setString("qmMode", "pc");
        settings.setString("qmAddress", "127.0.0.2:8080");
        EXPECT_EQ(settings.stringForKey("qmMode"), "pc");
    }
    EXPECT_EQ(folder.read("fresh/config/quillmere/settings.ini"),
              "[settings]\nqmMode=pc\nqmAddress=127.0.0.2:8080\n");
    // Only the settings file is left: the atomic write leaves no temporary behind.
    fs::path file = fs::path(config) / "quillmere" / "settings.ini";
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              1);

    // A new store has nothing in memory, so these values can only come from the file.
    KeyFileSettings again(log);
    EXPECT_EQ(again.stringForKey("qmMode"), "pc");
    EXPECT_EQ(again.stringForKey("qmAddress"), "127.0.0.2:8080");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(KeyFileSettingsTest, KeepsValuesWithLineBreaksAndOtherGroups) {
    std::string path =
        folder.addFile("settings.ini", "# kept\n[other]\nx=1\n[settings]\nqmMode=demo\n");
    {
        KeyFileSettings settings(log, path);
        // The blank in front is stored as "\s" and the line break as "\n", because a reader drops
        // blanks after "=" and ends the value at the line. The blank at the end needs no escape.
        settings.setString("qmAddress", " two\nlines ");
    }
    KeyFileSettings again(log, path);
    EXPECT_EQ(again.stringForKey("qmAddress"), " two\nlines ");
    EXPECT_EQ(again.stringForKey("qmMode"), "demo");
    // The comment and the other group stay where they were; the new key is added after "qmMode".
    EXPECT_EQ(folder.read("settings.ini"),
              "# kept\n[other]\nx=1\n[settings]\nqmMode=demo\nqmAddress=\\stwo\\nlines \n");
}

// Two instances on one file (no session bus to make them one): each write is made over what
// the file holds at that moment, so neither drops what the other stored since it read it.
TEST_F(KeyFileSettingsTest, AWriteKeepsWhatAnotherWriterStoredMeanwhile) {
    std::string path = folder.addFile("settings.ini", "# mine\n[settings]\nqmMode=direct\n");
    KeyFileSettings first(log, path);
    // Both stores have read the file before either of them writes, so from here on each one's
    // memory can be behind the file.
    KeyFileSettings second(log, path);
    second.setString("qmAddress", "192.168.1.20:8080");
    // The first store has never seen "qmAddress". Writing out only what it had in memory would
    // lose the line that the second one just stored.
    first.setString("qmMode", "pc");
    EXPECT_EQ(folder.read("settings.ini"),
              "# mine\n[settings]\nqmMode=pc\nqmAddress=192.168.1.20:8080\n");
    // A key both set: the later write holds; lines the other writer added are kept as written.
    std::string withStray = folder.read("settings.ini") + "a stray line\n[other]\nx=1\n";
    // Stands in for another program that edits the file while both stores are open.
    folder.addFile("settings.ini", withStray);
    second.setString("qmMode", "demo");
    // The address is changed in its own line, so the stray line and the group after it keep their
    // place.
    first.setString("qmAddress", "10.0.0.5:9000");
    EXPECT_EQ(folder.read("settings.ini"), "# mine\n[settings]\nqmMode=demo\nqmAddress=10.0.0.5:"
                                           "9000\na stray line\n[other]\nx=1\n");
    EXPECT_EQ(first.stringForKey("qmMode"), "demo") << "what it wrote over is what it reads";
    // A file gone meanwhile is written again from what this store holds.
    fs::remove(path);
    // Only one key is set, yet the new file must also hold the mode and the address, which the
    // store took over from the file during its last write.
    first.setString("qmLandscape", "true");
    KeyFileSettings again(log, path);
    EXPECT_EQ(again.stringForKey("qmMode"), "demo");
    EXPECT_EQ(again.stringForKey("qmAddress"), "10.0.0.5:9000");
    EXPECT_TRUE(again.boolForKey("qmLandscape"));
}

TEST_F(KeyFileSettingsTest, ReadsBooleansStrictly) {
    struct Case {
        const char* stored;
        bool value;
    };
    // Only "true" and "1" count, in exactly this form. Anything else, "TRUE" and the empty value
    // included, reads as false.
    for (const Case& c : {Case{"true", true}, Case{"1", true}, Case{"false", false},
                          Case{"maybe", false}, Case{"", false}, Case{"TRUE", false}}) {
        std::string path =
            folder.addFile("bools.ini", std::string("[settings]\nqmLandscape=") + c.stored + "\n");
        // Opened anew for each row, after the file has been rewritten, so no value is left over
        // from the row before.
        KeyFileSettings settings(log, path);
        EXPECT_EQ(settings.boolForKey("qmLandscape"), c.value) << c.stored;
        // A key that is absent is false too, so a caller cannot tell it from one stored as
        // "false".
        EXPECT_FALSE(settings.boolForKey("qmMissing"));
    }
}

} // namespace
} // namespace qm
