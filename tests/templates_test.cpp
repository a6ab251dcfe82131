/*
 * Checks the template store, which keeps named texts in memory and in a JSON file, by comparing
 * the exact bytes on disk with what the store reports. Tests plant raw bytes at the store's path,
 * construct a store over them, change it and look at the folder afterwards. Loading never alters
 * the file; a change writes a temporary sibling and renames it over the old file. Content that
 * cannot be used is first moved to a dated name, which the store reports once. If a write fails,
 * the old file stays and the change remains in memory for the next write.
 */
#include "sms_app/templates.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fakes/temp_dir.hpp"

namespace sms_app {
namespace {

namespace fs = std::filesystem;

// These texts are shown to the user, so the tests compare them letter for letter.
constexpr const char* kNoName = "укажите название шаблона";
constexpr const char* kLongName = "название шаблона не должно превышать 100 символов";
constexpr const char* kEmptyText = "текст шаблона пуст";

using Names = std::vector<std::string>;

// Gives each test its own folder and the path of a templates file that does not exist yet. The
// helpers reach the disk without going through the store, so they can plant damaged content and
// see exactly what was written.
class TemplateStoreTest : public ::testing::Test {
protected:
    void put(const std::string& bytes) const { put_at(file_, bytes); }
    static void put_at(const fs::path& path, const std::string& bytes) {
        // The temporary stream is closed at the end of the statement, so the bytes are on disk
        // before a store reads them. Earlier content is truncated.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    std::string contents() const { return read(file_); }
    // Stream buffer iterators keep white space and NULs. A file that cannot be opened reads as an
    // empty string, so tests that care about the difference also check that it exists.
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // What the store moved aside in the data folder.
    std::vector<fs::path> set_aside_files() const {
        std::vector<fs::path> out;
        // Folder order is unspecified, so results are compared as lists only where a single file
        // is expected.
        for (const auto& entry : fs::directory_iterator(dir_))
            if (entry.path().filename().string().rfind("templates.json.unusable-", 0) == 0)
                out.push_back(entry.path());
        return out;
    }

    sms_test::TempDir temp_;
    fs::path dir_ = temp_.path();
    fs::path file_ = dir_ / "templates.json";
};

// Runs the function and returns the message of the TemplateError it throws. Other exceptions pass
// through and fail the test; when nothing is thrown, the placeholder text makes the comparison
// fail readably.
template <typename F>
std::string template_error(F&& f) {
    try {
        f();
    } catch (const TemplateError& e) {
        return e.what();
    }
    return "(no TemplateError)";
}

TEST_F(TemplateStoreTest, ErrorIsAnInvalidArgument) {
    // Settled at compile time: code that catches std::invalid_argument catches validation errors
    // too.
    static_assert(std::is_base_of_v<std::invalid_argument, TemplateError>);
}

TEST_F(TemplateStoreTest, MissingFileGivesEmptyStoreAndNoFile) {
    const fs::path nested = dir_ / "a" / "b" / "templates.json";
    // Construction makes the missing parent folders but not the file, which appears with the first
    // save.
    TemplateStore store(nested);
    EXPECT_EQ(store.path(), nested);
    EXPECT_TRUE(store.names().empty());
    EXPECT_TRUE(fs::is_directory(nested.parent_path()));
    EXPECT_FALSE(fs::exists(nested));
    store.save("Привет", "Здравствуйте, {имя}!");
    EXPECT_TRUE(fs::exists(nested));
}

TEST_F(TemplateStoreTest, ParentThatIsAFileFailsConstruction) {
    // A regular file stands where the folder should be, so the parent cannot be created.
    std::ofstream(dir_ / "plain") << "x";
    EXPECT_THROW(TemplateStore(dir_ / "plain" / "templates.json"), fs::filesystem_error);
}

TEST_F(TemplateStoreTest, WritesTheExactFileFormat) {
    TemplateStore store(file_);
    store.save("Встреча", "Ждём вас завтра в 10:00 😀");
    store.save("quote\"back\\slash", "tab\there\nline\rcr\bbs\fff");
    store.save("ctl", std::string("a\x01z\x1f\x7f/", 6));
    // Only names are trimmed; a text keeps its outer spaces.
    store.save("Ещё", "  untrimmed text  ");
    EXPECT_EQ(contents(),
              "{\n"
              "  \"Встреча\": \"Ждём вас завтра в 10:00 😀\",\n"
              "  \"quote\\\"back\\\\slash\": \"tab\\there\\nline\\rcr\\bbs\\fff\",\n"
              "  \"ctl\": \"a\\u0001z\\u001f\x7f/\",\n"
              "  \"Ещё\": \"  untrimmed text  \"\n"
              "}");

    // Replacing a text keeps the entry's place.
    store.save("  Встреча  ", "Новое время");
    store.delete_("quote\"back\\slash");
    store.delete_("ctl");
    EXPECT_EQ(contents(),
              "{\n"
              "  \"Встреча\": \"Новое время\",\n"
              "  \"Ещё\": \"  untrimmed text  \"\n"
              "}");

    store.delete_("Встреча");
    store.delete_("Ещё");
    // An empty store is written as two bytes, with no line break between the braces.
    EXPECT_EQ(contents(), "{}");
}

TEST_F(TemplateStoreTest, FileRoundTripsThroughANewStore) {
    {
        TemplateStore store(file_);
        store.save("b", "2");
        store.save("a", "multi\nline \"text\"");
        // The length of 10 is given because the literal would otherwise end at the NUL, which has
        // to survive the round trip.
        store.save("c", std::string("nul\0inside", 10));
    }
    TemplateStore again(file_);
    EXPECT_EQ(again.names(), (Names{"a", "b", "c"}));
    EXPECT_EQ(again.get("a"), "multi\nline \"text\"");
    EXPECT_EQ(again.get("c"), std::string("nul\0inside", 10));
    // _load shows the order in the file (b, a, c), whereas names sorts (a, b, c).
    EXPECT_EQ(again._load(), (TemplateItems{{"b", "2"},
                                            {"a", "multi\nline \"text\""},
                                            {"c", std::string("nul\0inside", 10)}}));
}

TEST_F(TemplateStoreTest, ValidationTexts) {
    const std::string hundred(100, 'n');
    // Each "я" takes two bytes in UTF-8, so this name is 200 bytes long and still allowed: the
    // limit of 100 counts characters.
    const std::string cyr100 = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "я";
        return s;
    }();
    struct Case {
        std::string name;
        std::string text;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {"", "text", kNoName},
        {" \t\n\u00A0\u3000", "text", kNoName},
        {"   ", "   ", kNoName},  // the name is checked first
        {"", "", kNoName},
        {hundred + "x", "", kLongName},
        {cyr100 + "я", "text", kLongName},
        {"a", "", kEmptyText},
        {"a", " \t\r\n\u2028\u00A0\u3000\u0085", kEmptyText},
        {hundred, "text", nullptr},
        {"  " + cyr100 + "\u2003", "text", nullptr},  // spaces round the name do not count
        {"\u200B", "zero width is no white space", nullptr},
        {"one space text", " x ", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case needs an empty store, so the file must be missing here: a refused save
        // creates none, and the accepting branch removes its own.
        TemplateStore store(file_);
        if (c.message) {
            EXPECT_EQ(template_error([&] { store.save(c.name, c.text); }), c.message);
            // Validation comes before any change, so a refused save leaves neither an entry in
            // memory nor a file.
            EXPECT_TRUE(store.names().empty());
            EXPECT_FALSE(fs::exists(file_));
        } else {
            store.save(c.name, c.text);
            EXPECT_EQ(store.names().size(), 1u);
            fs::remove(file_);
        }
    }
}

TEST_F(TemplateStoreTest, SaveTrimsTheName) {
    TemplateStore store(file_);
    store.save("\u00A0 Имя \t", "x");
    EXPECT_EQ(store.names(), Names{"Имя"});
    EXPECT_EQ(store.get("Имя"), "x");
    // get looks for the exact name and does not trim, unlike save.
    EXPECT_EQ(store.get(" Имя"), std::nullopt);
}

TEST_F(TemplateStoreTest, UnusableFilesAreSetAsideByTheFirstSave) {
    // None of these can be read completely as one JSON object in UTF-8: the top level is something
    // else, the syntax is broken or cut short, bytes are no valid UTF-8, an escape is half a
    // surrogate pair, or a control character stands raw in a string.
    const std::string cases[] = {
        "[\"a\", \"b\"]",
        "\"just a string\"",
        "42",
        "   \n",
        "{\"a\": \"x\",}",
        "{\"a\": \"x\"} trailing",
        "{\"Встреча\": \"Ждём вас\", \"Напоминание\": \"Завт",  // cut short
        "{\"a\": \"\xC3\x28\"}",
        "{\"\xC2\xF1\xF2\xF0\xE5\xF7\xE0\": \"\xE6\xE4\xB8\xEC\"}",  // Windows-1251
        "{\"a\": \"\xED\xA0\x80\"}",
        "{\"a\": \"\\ud800\"}",
        "{\"a\": \"raw\nline\"}",
        "{\"a\": NaN}",
        "\xEF\xBB\xBFnot json",
        "\xEF\xBB\xBF[\"a\"]",
        "\xEF\xBB\xBF\xEF\xBB\xBF{\"a\": \"x\"}",  // one mark is dropped, not two
        std::string("\xFF\xFE{\0}\0", 6),              // UTF-16
    };
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes);
        put(bytes);
        // Loading only notes that the file is unusable. Nothing moves until something has to be
        // written, so merely starting the program leaves the user's file where it was.
        TemplateStore store(file_);
        EXPECT_TRUE(store.names().empty());
        EXPECT_TRUE(store.unusable_file());
        EXPECT_EQ(contents(), bytes);  // left alone until a change
        EXPECT_TRUE(set_aside_files().empty());
        EXPECT_EQ(store.take_set_aside(), std::nullopt);

        store.save("new", "text");
        EXPECT_EQ(contents(), "{\n  \"new\": \"text\"\n}");
        const auto aside = set_aside_files();
        ASSERT_EQ(aside.size(), 1u);
        // The file is moved with its bytes unchanged, so whatever it held can still be recovered
        // by hand.
        EXPECT_EQ(read(aside[0]), bytes);
        EXPECT_FALSE(store.unusable_file());
        EXPECT_EQ(store.take_set_aside(), aside[0]);
        EXPECT_EQ(store.take_set_aside(), std::nullopt);  // told once

        // Later writes replace the store's own file only.
        store.save("second", "text");
        store.delete_("new");
        EXPECT_EQ(set_aside_files(), aside);
        EXPECT_EQ(read(aside[0]), bytes);
        EXPECT_EQ(store.take_set_aside(), std::nullopt);
        // Removed so that the next round again finds exactly one file set aside.
        fs::remove(aside[0]);
    }
}

TEST_F(TemplateStoreTest, SetAsideNameIsDatedAndNeverTakesAnother) {
    put("damaged");
    const fs::path first = dir_ / "templates.json.unusable-20250314-093015";
    // The time stamp is passed in, which lets the test repeat the same second. The function
    // returns the new path.
    EXPECT_EQ(set_aside(file_, "20250314-093015"), first);
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_EQ(read(first), "damaged");

    // The same second again: a counter, the files already there untouched.
    std::ofstream(dir_ / "templates.json.unusable-20250314-093015-2") << "other";
    put("damaged again");
    const fs::path third = dir_ / "templates.json.unusable-20250314-093015-3";
    // The plain name and the one ending in -2 are both taken, so the counter goes on to -3.
    EXPECT_EQ(set_aside(file_, "20250314-093015"), third);
    EXPECT_EQ(read(first), "damaged");
    EXPECT_EQ(read(dir_ / "templates.json.unusable-20250314-093015-2"), "other");
    EXPECT_EQ(read(third), "damaged again");

    // The store's own name: its local time to the second.
    put("[]");
    TemplateStore store(file_);
    store.save("a", "b");
    // "[]" is valid JSON but no object, so the save set it aside under the current time.
    const auto moved = store.take_set_aside();
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->parent_path(), dir_);
    const std::string name = moved->filename().string();
    const std::string prefix = "templates.json.unusable-";
    // The stamp is 8 digits of date, a dash and 6 digits of time, 15 characters in all. This has
    // to be an ASSERT because the loop below indexes that far into the name.
    ASSERT_EQ(name.size(), prefix.size() + 15) << name;
    EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
    for (std::size_t i = 0; i < 15; ++i)
        EXPECT_TRUE(i == 8 ? name[prefix.size() + i] == '-' : std::isdigit(name[prefix.size() + i])) << name;
}

TEST_F(TemplateStoreTest, ByteOrderMarkIsDroppedAndNotWritten) {
    // The first three bytes are the UTF-8 byte order mark. Without dropping it the JSON would not
    // parse and both templates would seem lost.
    put("\xEF\xBB\xBF{\"Встреча\": \"Ждём вас\", \"a\": \"x\"}");
    TemplateStore store(file_);
    EXPECT_FALSE(store.unusable_file());
    EXPECT_EQ(store._load(), (TemplateItems{{"Встреча", "Ждём вас"}, {"a", "x"}}));
    store.save("b", "y");
    EXPECT_EQ(contents(), "{\n  \"Встреча\": \"Ждём вас\",\n  \"a\": \"x\",\n  \"b\": \"y\"\n}");
    EXPECT_TRUE(set_aside_files().empty());
    EXPECT_EQ(store.take_set_aside(), std::nullopt);
}

TEST_F(TemplateStoreTest, FilesWithNothingLostAreNotSetAside) {
    // A file counts as unusable only when it cannot be read as an object. An object whose members
    // are partly skipped is still usable.
    const std::string cases[] = {
        "",                                   // no byte to keep
        "{}",
        R"({"a": 1, "b": null, "c": "kept"})",  // members that are no text are no templates
    };
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes);
        put(bytes);
        TemplateStore store(file_);
        EXPECT_FALSE(store.unusable_file());
        store.save("new", "text");
        EXPECT_TRUE(set_aside_files().empty());
        EXPECT_EQ(store.take_set_aside(), std::nullopt);
    }
    // Missing: nothing to move either.
    fs::remove(file_);
    TemplateStore store(file_);
    EXPECT_FALSE(store.unusable_file());
    store.save("new", "text");
    EXPECT_TRUE(set_aside_files().empty());
}

TEST_F(TemplateStoreTest, UnreadableFileGivesEmptyStore) {
    // Opening a folder as a file gives no content, and the constructor must take that as an empty
    // store rather than throw.
    fs::create_directory(file_);
    TemplateStore store(file_);
    EXPECT_TRUE(store.names().empty());
}

TEST_F(TemplateStoreTest, UnreadableFileIsSetAsideWhole) {
    // What cannot be read even by root: a folder and a FIFO in the file's place.
    fs::create_directory(file_);
    // A file inside the folder shows whether the folder was moved with everything in it.
    std::ofstream(file_ / "inside") << "kept";
    {
        TemplateStore store(file_);
        EXPECT_TRUE(store.names().empty());
        EXPECT_TRUE(store.unusable_file());
        store.save("a", "b");
        const auto moved = store.take_set_aside();
        ASSERT_TRUE(moved);
        EXPECT_EQ(read(*moved / "inside"), "kept");
        EXPECT_EQ(contents(), "{\n  \"a\": \"b\"\n}");
        fs::remove_all(*moved);
    }
    // The path now holds the file just saved, and mkfifo fails on a name that exists.
    fs::remove(file_);
    ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
    TemplateStore store(file_);
    // Opening a FIFO for reading normally blocks until a writer comes, and there is none here;
    // that the constructor returned at all is part of the check.
    EXPECT_TRUE(store.unusable_file());
    store.save("a", "b");
    const auto moved = store.take_set_aside();
    ASSERT_TRUE(moved);
    // Still a FIFO, so it was renamed and not copied.
    EXPECT_TRUE(fs::is_fifo(*moved));
    EXPECT_EQ(contents(), "{\n  \"a\": \"b\"\n}");
}

TEST_F(TemplateStoreTest, FileThatCannotBeSetAsideIsNotWrittenOver) {
    // A name so long that the dated name does not fit, while the temporary
    // one does: the move fails, even for root.
    const fs::path file = dir_ / (std::string(230, 'n') + ".json");
    // The name is 235 bytes long. With ".tmp" it has 239, within the usual limit of 255 for a file
    // name; with ".unusable-" and the 15-character stamp it would have 260, so the rename fails.
    put_at(file, "{\"a\": \"cut");
    TemplateStore store(file);
    EXPECT_THROW(store.save("b", "new"), fs::filesystem_error);
    EXPECT_EQ(read(file), "{\"a\": \"cut");
    // The failed save must not leave its temporary file behind.
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    EXPECT_EQ(store.take_set_aside(), std::nullopt);
    // Still marked unusable, so the next write tries the move again instead of overwriting the
    // damaged file, as the failing delete below shows.
    EXPECT_TRUE(store.unusable_file());
    EXPECT_EQ(store.names(), Names{"b"});  // as any failed write: the change stays in memory
    EXPECT_THROW(store.delete_("b"), fs::filesystem_error);
    EXPECT_EQ(read(file), "{\"a\": \"cut");
}

TEST_F(TemplateStoreTest, FileRemovedBeforeTheFirstSaveIsNoError) {
    put("[]");
    TemplateStore store(file_);
    // The store noted an unusable file when it loaded, but by the time it saves there is nothing
    // left to move. That must neither fail the save nor be reported as a file set aside.
    fs::remove(file_);
    store.save("a", "b");
    EXPECT_EQ(contents(), "{\n  \"a\": \"b\"\n}");
    EXPECT_EQ(store.take_set_aside(), std::nullopt);
    EXPECT_TRUE(set_aside_files().empty());
}

TEST_F(TemplateStoreTest, LoadKeepsStringMembersOnly) {
    put(R"({"a": 1, "b": null, "c": "", " d ": "x", "   ": "blank name", "e": [], "f": {},)"
        R"( "g": true, "h": "kept", "dup": "first", "dup": "second", "\u00e9": "escaped"})");
    TemplateStore store(file_);
    EXPECT_EQ(store._load(), (TemplateItems{{"c", ""},
                                            {" d ", "x"},
                                            {"h", "kept"},
                                            {"dup", "second"},
                                            {"é", "escaped"}}));
    EXPECT_EQ(store.get("c"), "");
    EXPECT_EQ(store.get(" d "), "x");
    EXPECT_EQ(store.get("d"), std::nullopt);
    store.save(" d ", "trimmed twin");  // stored as "d", beside " d "
    // The two names differ by their spaces, so saving one must not change the other.
    EXPECT_EQ(store.get(" d "), "x");
    EXPECT_EQ(store.get("d"), "trimmed twin");
}

TEST_F(TemplateStoreTest, NamesSortByCaseFoldingStably) {
    put(R"({"ё": "1", "Я": "2", "а": "3", "beta": "4", "Alpha": "5", "alpha": "6",)"
        R"( "STRASSE": "7", "Straße": "8", "B": "9"})");
    TemplateStore store(file_);
    // Names equal after case folding keep their file order: "Alpha" before "alpha", and "STRASSE"
    // before "Straße", since ß folds to ss. The rest goes by code point, not by the alphabet,
    // which puts "ё" (U+0451) after "Я", folded to U+044F.
    EXPECT_EQ(store.names(), (Names{"Alpha", "alpha", "B", "beta", "STRASSE", "Straße", "а", "Я",
                                    "ё"}));
}

TEST_F(TemplateStoreTest, DeletingAMissingNameDoesNotWrite) {
    // Written on one line, unlike the store's own layout, so any rewrite would show in the bytes.
    const std::string hand_written = "{\"a\": \"x\", \"b\": \"y\"}";
    put(hand_written);
    struct stat before {};
    ASSERT_EQ(::stat(file_.c_str(), &before), 0);
    TemplateStore store(file_);
    store.delete_("c");
    // delete_ does not trim either: " a" is not "a", and nothing is removed.
    store.delete_(" a");
    EXPECT_EQ(contents(), hand_written);
    struct stat after {};
    ASSERT_EQ(::stat(file_.c_str(), &after), 0);
    // Writing goes through a rename, which would give the file a new inode. The same number shows
    // it was not replaced even by identical content.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_FALSE(fs::exists(dir_ / "templates.json.tmp"));

    store.delete_("a");
    EXPECT_EQ(contents(), "{\n  \"b\": \"y\"\n}");
}

TEST_F(TemplateStoreTest, WritesThroughTemporarySiblingAndRename) {
    TemplateStore store(file_);
    store.save("a", "old");
    // A second name for the old file: rewriting in place would change it too.
    const fs::path link = dir_ / "old-link";
    // Both names refer to one inode. The rename points templates.json at a new one and leaves the
    // link on the old, so the link must still show the old text.
    fs::create_hard_link(file_, link);
    store.save("a", "new");
    EXPECT_EQ(contents(), "{\n  \"a\": \"new\"\n}");
    std::ifstream in(link, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\n  \"a\": \"old\"\n}");
    EXPECT_FALSE(fs::exists(dir_ / "templates.json.tmp"));
}

TEST_F(TemplateStoreTest, FailedWriteKeepsFileAndMemoryChange) {
    TemplateStore store(file_);
    store.save("a", "first");
    const fs::path tmp = dir_ / "templates.json.tmp";
    fs::create_directory(tmp);  // the temporary file cannot be opened, even by root

    EXPECT_THROW(store.save("b", "second"), fs::filesystem_error);
    EXPECT_EQ(contents(), "{\n  \"a\": \"first\"\n}");
    // The entry is added in memory before the write is tried and is not taken back when it fails.
    EXPECT_EQ(store.names(), (Names{"a", "b"}));
    EXPECT_THROW(store.delete_("a"), fs::filesystem_error);
    EXPECT_EQ(store.names(), Names{"b"});

    fs::remove(tmp);
    store.save("c", "third");
    // This one successful write also carries the two changes that failed before: "b" is there and
    // "a" is gone.
    EXPECT_EQ(contents(), "{\n  \"b\": \"second\",\n  \"c\": \"third\"\n}");
}

TEST_F(TemplateStoreTest, StaleTemporaryFileIsOverwritten) {
    // The leftover is 48 bytes and the new file 14. If the temporary file were opened without
    // truncating it, the old tail would follow the closing brace.
    std::ofstream(dir_ / "templates.json.tmp") << "left over from a crash, longer than the new file";
    TemplateStore store(file_);
    store.save("a", "b");
    EXPECT_EQ(contents(), "{\n  \"a\": \"b\"\n}");
}

}  // namespace
}  // namespace sms_app
