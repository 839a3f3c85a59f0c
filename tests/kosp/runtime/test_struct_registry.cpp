/*
 * Builds tagged record layouts in the registry and checks their offsets, sizes, refusals, lookups,
 * queries and listings. Fields are added under a tag in order of declaration, each taking the next
 * wire bytes, until sealing settles the host size and the reserve and closes the layout. The
 * entries hang on one process-wide list headed by structList; lookups walk it from the head, so a
 * newer definition can hide an older one. A mark in that list divides the system layouts from the
 * user-defined ones that a flush drops.
 */
#include "kosp/runtime/console_output.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/logs.h"
#include "kosp/runtime/settings.h"
#include "kosp/runtime/runtime_support.h"
#include "kosp/runtime/struct_registry.h"
#include "kosp/runtime/system_structs.h"
#include "kosp/runtime/thread_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace kosp;

namespace {

// Log entries are written by a server process: the registry's tests run
// as one, with the log in the test's directory.
class Registry : public kosp::test::RuntimeTest {
protected:
    void SetUp() override
    {
        RuntimeTest::SetUp();
        SetRunAsServer();
        SetFecName("REGISTRY");
    }
    // Reads the log again on each call and looks for the entry as a fragment, so whatever precedes
    // it on its line does not matter.
    bool logged(const std::string& entry) const
    {
        return kosp::test::readFile(path("fec.log")).find(entry) != std::string::npos;
    }
};

// A layout's list begins with the field added last. Putting each one at the front of the vector
// restores the order of declaration, so fields[0] is the first field added. The entry must not be
// null.
std::vector<const StructField*> in_order(const StructListEntry* e)
{
    std::vector<const StructField*> v;
    for (const StructField* f = e->fields; f != nullptr; f = f->next) v.insert(v.begin(), f);
    return v;
}

TEST_F(Registry, WireOffsetsFollowWithoutPadding)
{
    ASSERT_EQ(AddFieldToStruct("Offsets", 0, 1, FMT_INT32, "a"), 0);
    ASSERT_EQ(AddFieldToStruct("Offsets", 8, 16, FMT_CHAR, "text"), 0);
    ASSERT_EQ(AddFieldToStruct("Offsets", 24, 1, FMT_ASPECTRUM, "spec"), 0);
    ASSERT_EQ(AddFieldToStruct("Offsets", 136, 2, FMT_FLOAT, "after"), 0);
    const StructListEntry* e = findstruct("Offsets");
    ASSERT_NE(e, nullptr);
    const auto fields = in_order(e);
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0]->wireOffset, 0);
    EXPECT_EQ(fields[1]->wireOffset, 4);
    EXPECT_EQ(fields[2]->wireOffset, 20);
    // The ASPECTRUM at 20 takes a 96-byte header plus 8 bytes for its body's offset and length, so
    // the next field starts at 124, although its host offset is 136.
    EXPECT_EQ(fields[3]->wireOffset, 20 + 96 + 8);
    EXPECT_EQ(fields[3]->hostOffset, 136);
    EXPECT_EQ(e->wireSize, 4 + 16 + 104 + 8);
    // An ASPECTRUM body lies outside the fixed part, so the record's full length is not known from
    // the layout and a plain copy cannot convert it.
    EXPECT_EQ(e->variableLength, 1);
    EXPECT_EQ(StructIsBlittable("Offsets"), 0);
    EXPECT_EQ(GetStructStatus("Offsets"), 152);
    // Field names match without regard to case, unlike tags.
    EXPECT_EQ(getFieldFormat(e, "SPEC"), FMT_ASPECTRUM);
    // The size reported is the element count, 2 floats here, and not their 8 bytes.
    EXPECT_EQ(getFieldSize(e, "after"), 2);
    EXPECT_EQ(getFieldFormat(e, "none"), FMT_NULL);
    EXPECT_EQ(getFieldSize(e, "none"), 0);
    EXPECT_EQ(getFieldFormat(nullptr, "a"), FMT_NULL);

    // An IMAGE field always counts one element.
    ASSERT_EQ(AddFieldToStruct("Img", 0, 3, FMT_IMAGE, "img"), 0);
    EXPECT_EQ(GetStructSize("Img"), 196);
    EXPECT_EQ(findstruct("Img")->fields->count, 1);
}

TEST_F(Registry, AddFieldRefusals)
{
    ASSERT_EQ(AddFieldToStruct("Sealed", 0, 1, FMT_INT32, "a"), 0);
    // Sealing closes the layout, which is what makes the later attempt to add field b return 40.
    ASSERT_EQ(SealTaggedStruct("Sealed", 4, 2), 0);
    struct Case {
        const char* tag;
        int format;
        const char* name;
        int code;
    };
    // 62 refuses the tag: empty, null, a format's name, the reserved _NEXT_ or a non-ASCII byte.
    // 136 refuses the field name, including a nested tag whose bracket is not closed. 2 refuses
    // the format or an unknown nested tag, and 40 a sealed layout.
    const Case cases[] = {
        {"", FMT_INT32, "a", 62},           {"INT32", FMT_INT32, "a", 62},    {"_NEXT_", FMT_INT32, "a", 62},
        {"T\xC3\xA9", FMT_INT32, "a", 62},  {nullptr, FMT_INT32, "a", 62},    {"T", FMT_INT32, nullptr, 136},
        {"T", FMT_INT32, "n\xC3\xA9", 136}, {"Sealed", FMT_INT32, "b", 40},   {"T", FMT_STRUCT, "<Sealed", 136},
        {"T", FMT_STRUCT, "<Nope>x", 2},    {"T", FMT_DEFAULT, "d", 2},       {"T", FMT_HISTORY, "h", 2},
        {"T", FMT_HISTORY + 256, "h", 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AddFieldToStruct(c.tag, 0, 1, c.format, c.name), c.code) << (c.name ? c.name : "(null)");
    EXPECT_TRUE(logged("[ERROR] struct format DEFAULT is not allowed"));
    EXPECT_TRUE(logged("[ERROR] struct format HISTORY is not allowed"));
    // A refused field leaves the layout without a phantom size.
    EXPECT_EQ(GetStructSize("T"), 0);
    ASSERT_EQ(AddFieldToStruct("T", 0, 1, FMT_INT16, "s"), 0);
    EXPECT_EQ(GetStructSize("T"), 2);
    // The refused calls used the tag T many times. Walking the whole list shows that they and the
    // accepted call left a single entry for it. The compare stops at 16 characters because a tag
    // of full width has no terminator.
    int entries = 0;
    for (const StructListEntry* e = structList.load(); e != nullptr; e = e->next)
        if (std::strncmp(e->tag, "T", 16) == 0) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(Registry, LongNamesAreCutAndLogged)
{
    ASSERT_EQ(AddFieldToStruct("Names", 0, 1, FMT_INT32, "abcdefghijklmnopqrst"), 0);
    const StructListEntry* e = findstruct("Names");
    // Reading by explicit length does not depend on a zero after the sixteenth character.
    EXPECT_EQ(std::string(e->fields->name, 16), "abcdefghijklmnop");
    EXPECT_TRUE(logged("[WARN] struct  field abcdefghijklmnopqrst truncated to 16 characters"));
}

TEST_F(Registry, NestedLayouts)
{
    ASSERT_EQ(AddFieldToStruct("Inner", 0, 2, FMT_INT16, "v"), 0);
    ASSERT_EQ(AddFieldToStruct("Outer", 0, 1, FMT_INT32, "n"), 0);
    // The tag in brackets names the nested layout and the rest names the field; without brackets,
    // as in the next call, the tag serves as both. An Inner is two INT16, 4 bytes, so three of
    // them fill wire bytes 4 to 15.
    ASSERT_EQ(AddFieldToStruct("Outer", 4, 3, FMT_STRUCT, "<Inner>items"), 0);
    ASSERT_EQ(AddFieldToStruct("Outer", 16, 1, FMT_STRUCT, "Inner"), 0);
    ASSERT_EQ(AddFieldToStruct("Outer", 20, 1, FMT_BYTE, "last"), 0);
    const auto fields = in_order(findstruct("Outer"));
    EXPECT_EQ(std::string(fields[1]->nestedTag), "Inner");
    EXPECT_EQ(std::string(fields[1]->name), "items");
    EXPECT_EQ(std::string(fields[2]->name), "Inner");
    EXPECT_EQ(fields[2]->wireOffset, 4 + 12);
    EXPECT_EQ(fields[3]->wireOffset, 4 + 12 + 4);
    EXPECT_EQ(GetStructSize("Outer"), 21);

    // A layout can contain itself neither directly nor through another.
    EXPECT_EQ(AddFieldToStruct("Outer", 24, 1, FMT_STRUCT, "<Outer>self"), 62);
    ASSERT_EQ(AddFieldToStruct("Middle", 0, 1, FMT_STRUCT, "<Outer>o"), 0);
    // Middle already holds Outer, so this would close a loop and leave neither layout with a
    // finite size. The next call tries the same through two steps, since Outer holds Inner.
    EXPECT_EQ(AddFieldToStruct("Outer", 24, 1, FMT_STRUCT, "<Middle>m"), 62);
    EXPECT_EQ(AddFieldToStruct("Inner", 4, 1, FMT_STRUCT, "<Middle>m"), 62);
    EXPECT_EQ(GetStructSize("Outer"), 21);
}

TEST_F(Registry, SealAndStatus)
{
    EXPECT_EQ(SealTaggedStruct("Nothing", 8, 1), 12);
    EXPECT_EQ(SealTaggedStruct("INT32", 8, 1), 62);
    ASSERT_EQ(AddFieldToStruct("S", 0, 3, FMT_INT32, "v"), 0);
    ASSERT_EQ(SealTaggedStruct("S", 4, 5), 0);
    const StructListEntry* e = findstruct("S");
    EXPECT_EQ(e->hostSize, 12) << "raised to the wire size";
    EXPECT_EQ(e->reservedCount, 5);
    ASSERT_NE(e->reserve, nullptr);
    // Five reserved records of 12 bytes make 60, so index 59 is the last byte of the zeroed
    // reserve.
    EXPECT_EQ(static_cast<const char*>(e->reserve)[59], 0);
    // The link from the first field back to its entry lets a caller that holds just the field list
    // reach the layout's sizes and reserve.
    EXPECT_EQ(e->fields->owner, e);
    EXPECT_EQ(GetStructStatus("S"), 0);
    EXPECT_EQ(StructIsBlittable("S"), 1);
    EXPECT_TRUE(logged("[INFO] SealTaggedStruct S (size 12 bytes, reserved space 5 structures) : success"));

    // A variable-length layout keeps the host size it is given.
    ASSERT_EQ(AddFieldToStruct("V", 0, 1, FMT_STRING, "s"), 0);
    ASSERT_EQ(SealTaggedStruct("V", 8, 1), 0);
    EXPECT_EQ(findstruct("V")->hostSize, 8);
    EXPECT_EQ(GetStructSize("V"), 8);

    // An entry started but given no field is not found.
    ASSERT_NE(getTaggedStruct("Empty"), nullptr);
    EXPECT_EQ(findstruct("Empty"), nullptr);
    EXPECT_EQ(GetStructStatus("Empty"), 160);
    // Asking again returns the entry already started instead of adding a second one.
    EXPECT_EQ(getTaggedStruct("Empty"), getTaggedStruct("Empty"));
    EXPECT_EQ(StructIsBlittable("Empty"), 0);
}

// A definition of a tag as fetched from a server: a new entry at the head
// with its fields and, for a remote one, its key.
StructListEntry* define(const char* tag, int count, const char* key)
{
    // Zeroed memory gives the entry an empty field list and no keys, the state from which
    // addtostruct and addKeyToStruct build.
    auto* e = static_cast<StructListEntry*>(std::calloc(1, sizeof(StructListEntry)));
    kosp::detail::copy_fixed(e->tag, sizeof e->tag, tag);
    EXPECT_EQ(addtostruct(&e->fields, 0, count, FMT_INT32, nullptr, "v"), 0);
    // addtostruct sees the field list alone, so the entry's wire size is set by hand, 4 bytes for
    // each INT32.
    e->wireSize = 4 * count;
    if (key != nullptr) {
        EXPECT_EQ(addKeyToStruct(e, key), 0);
    }
    // The link is set before the head is stored, so a walk from the new head reaches the older
    // entries. Load and store are separate steps, so no other thread may add an entry meanwhile.
    e->next = structList.load();
    structList.store(e);
    return e;
}

TEST_F(Registry, KeysSelectDefinitions)
{
    // The order counts: the keyed definition is added last and is therefore met first by a walk.
    StructListEntry* local = define("Shared", 1, nullptr);
    StructListEntry* keyed = define("Shared", 2, "/CTX/SRV");
    // Keys compare without case, so this one is a duplicate.
    EXPECT_EQ(addKeyToStruct(keyed, "/ctx/srv"), 135);
    EXPECT_EQ(addKeyToStruct(nullptr, "/ctx/srv"), 20);
    EXPECT_EQ(addKeyToStruct(keyed, nullptr), 20);

    EXPECT_EQ(findstructEx("Shared", "/ctx/srv"), keyed);
    // A context and a server given apart are matched as the key /CTX/SRV.
    EXPECT_EQ(findstructEx("Shared", "CTX", "SRV"), keyed);
    EXPECT_EQ(findstructEx("Shared", "/CTX/OTHER"), local) << "a local definition serves every server";
    EXPECT_EQ(findstructEx("Shared"), keyed);
    EXPECT_EQ(findstructEx("shared"), nullptr) << "tags compare with case";
    EXPECT_EQ(GetStructFromTagEx("Shared", "/CTX/OTHER"), local);
    EXPECT_EQ(GetStructFromTagEx("Shared", "CTX"), keyed);
    // _NEXT_ resumes the search at the entry passed in, that entry included. To get past a match
    // the caller passes its next pointer, and a null start finds nothing.
    EXPECT_EQ(findstructEx("Shared", "_NEXT_", nullptr), nullptr);
    EXPECT_EQ(findstructEx("Shared", "_NEXT_", keyed), keyed);
    EXPECT_EQ(findstructEx("Shared", "_NEXT_", keyed->next), local);
    EXPECT_EQ(findstructEx("Shared", "_NEXT_", local->next), nullptr);
    EXPECT_EQ(findstructEx("", nullptr), nullptr);

    // An entry without keys accepts any key, and a null key is accepted by any entry. Otherwise
    // the whole key must match, so /Ctx/Srv2 does not pass for /Ctx/Srv.
    EXPECT_EQ(containsStructKey(nullptr, "/a/b"), 1);
    EXPECT_EQ(containsStructKey(keyed->keys, nullptr), 1);
    EXPECT_EQ(containsStructKey(keyed->keys, "/Ctx/Srv"), 1);
    EXPECT_EQ(containsStructKey(keyed->keys, "/Ctx/Srv2"), 0);

    // When the keyed definition is older, a keyed lookup finds the newer
    // local one.
    freeStructList(1);
    // Freeing the list leaves the earlier pointers dangling, so both are assigned afresh.
    keyed = define("Shared", 2, "/CTX/SRV");
    local = define("Shared", 1, nullptr);
    EXPECT_EQ(findstructEx("Shared", "/CTX/SRV"), local);

    // One tag fetched from two servers is found by each key.
    freeStructList(1);
    StructListEntry* one = define("Remote", 1, "/CTX/ONE");
    StructListEntry* two = define("Remote", 2, "/CTX/TWO");
    EXPECT_EQ(findstructEx("Remote", "/ctx/one"), one);
    EXPECT_EQ(findstructEx("Remote", "/CTX/TWO"), two);
    EXPECT_EQ(findstructEx("Remote", "CTX", "ONE"), one);
    // With no local definition to fall back on, an unknown server gets nothing.
    EXPECT_EQ(findstructEx("Remote", "/CTX/THREE"), nullptr);
}

TEST_F(Registry, FillStruct)
{
    ASSERT_EQ(fillstruct("Filled", 8, 2, FMT_INT32), 0);
    // FMT_NULL adds no field but seals the layout, and the second argument then means the host
    // size: 16, although the wire needs 8.
    ASSERT_EQ(fillstruct("Filled", 16, 1, FMT_NULL), 0);
    const StructListEntry* e = findstruct("Filled");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->wireSize, 8);
    EXPECT_EQ(e->hostSize, 16);
    EXPECT_EQ(e->sealed, 1);
    EXPECT_EQ(e->fields->hostOffset, 8);
    EXPECT_EQ(fillstruct("Filled", 0, 1, FMT_INT32), 40);
    EXPECT_EQ(fillstruct("FLOAT", 0, 1, FMT_INT32), 62);
    // The first fillstruct registered the built-in layouts.
    EXPECT_EQ(GetStructSize("CLOG"), 376);
    // Sealing a layout without fields makes its wire size the host size.
    ASSERT_EQ(fillstruct("Opaque", 24, 1, FMT_NULL), 0);
    EXPECT_EQ(GetStructSize("Opaque"), 24);
}

TEST_F(Registry, QueryStructFormat)
{
    ASSERT_EQ(AddFieldToStruct("Inner", 0, 2, FMT_INT16, "v"), 0);
    ASSERT_EQ(AddFieldToStruct("Q", 0, 1, FMT_INT32, "count"), 0);
    ASSERT_EQ(AddFieldToStruct("Q", 8, 2, FMT_STRUCT, "<Inner>pairs"), 0);
    ASSERT_EQ(AddFieldToStruct("Q", 16, 3, FMT_STRING, "texts"), 0);
    ASSERT_EQ(AddFieldToStruct("Q", 40, 1, FMT_ASPECTRUM, "spec"), 0);
    // The summary counts 112 bytes for the ASPECTRUM, not the 104 of its wire form: 4 + 8 + 24 +
    // 112 = 148.
    const double total = 4 + 2 * 4 + 3 * 8 + 112;

    // Must match the NAME64DBLDBL record byte for byte: 64 + 8 + 8 = 80, with no padding.
    struct Rec80 {
        char name[64];
        double count;
        double format;
    };
    Rec80 r[6];
    int n = 6;
    ASSERT_EQ(GetStructFormat("Q", r, &n), 0);
    // The count goes in as the capacity and comes back as the records needed: four fields and the
    // summary.
    EXPECT_EQ(n, 5);
    EXPECT_STREQ(r[0].name, "count");
    EXPECT_EQ(r[0].count, 1);
    EXPECT_EQ(r[0].format, FMT_INT32);
    EXPECT_STREQ(r[1].name, "<Inner>pairs");
    EXPECT_EQ(r[1].format, FMT_STRUCT);
    EXPECT_STREQ(r[3].name, "spec");
    EXPECT_STREQ(r[4].name, "Q");
    EXPECT_EQ(r[4].count, total);
    EXPECT_EQ(r[4].format, FMT_NULL);

    // Short capacities: as many fields as fit, then the summary.
    struct Rec24 {
        char name[16];
        int32_t count;
        int32_t format;
    };
    // Whatever the capacity, n comes back as 5, so a caller can learn the size it needs. The
    // summary takes the last record that fits: with capacity 3 the result is count, pairs, Q. The
    // sixth array element keeps the guard byte in bounds when the capacity is 5.
    for (int capacity = 1; capacity <= 5; ++capacity) {
        SCOPED_TRACE(capacity);
        Rec24 s[6];
        std::memset(s, 0x7F, sizeof s);
        n = capacity;
        ASSERT_EQ(queryStructFormat("Q", s, FMT_NAME16INTINT, &n), 0);
        EXPECT_EQ(n, 5);
        EXPECT_EQ(std::string(s[capacity - 1].name, 1), "Q");
        EXPECT_EQ(s[capacity - 1].count, static_cast<int32_t>(total));
        EXPECT_EQ(s[capacity - 1].format, FMT_NULL);
        if (capacity > 1) {
            EXPECT_EQ(std::string(s[0].name), "count");
        }
        EXPECT_EQ(static_cast<unsigned char>(s[capacity].name[0]), 0x7F) << "nothing written past the capacity";
    }
    int32_t ii[2 * 5];
    n = 5;
    ASSERT_EQ(queryStructFormat("Q", ii, FMT_INTINT, &n), 0);
    // Pairs carry no names, so the field is known by its position: index 2 and 3 belong to the
    // second field, index 8 to the summary.
    EXPECT_EQ(ii[2], 2);
    EXPECT_EQ(ii[3], FMT_STRUCT);
    EXPECT_EQ(ii[8], static_cast<int32_t>(total));

    n = 0;
    EXPECT_EQ(queryStructFormat("Q", r, FMT_NAME64DBLDBL, &n), 23);
    n = 5;
    EXPECT_EQ(queryStructFormat("Q", r, FMT_NAME32, &n), 2);
    EXPECT_EQ(queryStructFormat("None", r, FMT_NAME64DBLDBL, &n), 62);
    EXPECT_EQ(queryStructFormat("Q", r, FMT_NAME64DBLDBL, nullptr), 20);
}

TEST_F(Registry, NamesListingAndMark)
{
    // This has to come first, because layouts added after the system ones are treated as
    // user-defined.
    ASSERT_EQ(initControlStructs(), 0);
    ASSERT_EQ(AddFieldToStruct("UserA", 0, 1, FMT_INT32, "v"), 0);
    ASSERT_EQ(AddFieldToStruct("UserB", 0, 1, FMT_INT32, "v"), 0);
    ASSERT_EQ(addKeyToStruct(findstruct("UserB"), "/CONTEXT/SERVER"), 0);

    int n = 0;
    // A null buffer asks for the count alone. With a last argument of 0 the two user-defined
    // layouts are counted; with 1 the system ones come in.
    ASSERT_EQ(getRegisteredStructNames(nullptr, &n, FMT_CHAR, 0, 0), 0);
    EXPECT_EQ(n, 2);
    ASSERT_EQ(getRegisteredStructNames(nullptr, &n, FMT_NAME16, 0, 1), 0);
    EXPECT_EQ(n, 30);

    char names[4][64];
    n = 4;
    ASSERT_EQ(getRegisteredStructNames(&names[0][0], &n, FMT_NAME64, 1, 0), 0);
    EXPECT_EQ(n, 2);
    // The newest layout comes first, and its key stands directly before the tag with no separator.
    EXPECT_STREQ(names[0], "/CONTEXT/SERVERUserB");
    EXPECT_STREQ(names[1], "UserA");
    // The array was not initialised, so this zero shows that unused rows are cleared.
    EXPECT_EQ(names[2][0], 0);

    char short_names[1][8];
    n = 1;
    ASSERT_EQ(getRegisteredStructNames(&short_names[0][0], &n, FMT_NAME8, 1, 0), 0);
    EXPECT_EQ(n, 1);
    // The key fills the eight characters, which leaves no room for the tag or a terminator.
    EXPECT_EQ(std::string(short_names[0], 8), "/CONTEXT");

    n = 4;
    // CHAR passed when only counting, but filling a buffer takes a name format.
    EXPECT_EQ(getRegisteredStructNames(&names[0][0], &n, FMT_CHAR, 0, 0), 2);
    EXPECT_EQ(getRegisteredStructNames(&names[0][0], &n, FMT_INT32, 0, 0), 2);
    EXPECT_EQ(getRegisteredStructNames(&names[0][0], nullptr, FMT_NAME16, 0, 0), 20);

    // The listing goes to the console sessions.
    std::string listing;
    {
        kosp::test::ConsoleCapture console;
        ASSERT_GE(console.fds[0], 0);
        foregroundTTY = 0;
        EXPECT_EQ(dumpRegisteredStrucures(), 0);
        listing = console.take();
    }
    ASSERT_FALSE(listing.empty());
    const std::string expected = "structure registry : user-defined structures\n>"
                                 "  /CONTEXT/SERVER :            UserB\n>"
                                 "  (local) :            UserA\n>"
                                 "structure registry : system-defined structures\n>"
                                 "  (system) :          RgnRule\n>";
    // Just the beginning is compared, since more system layouts follow the first.
    EXPECT_EQ(listing.substr(0, expected.size()), expected);

    // Flushing drops the user-defined layouts only; freeing all empties the
    // registry.
    flushStructCache();
    EXPECT_EQ(findstruct("UserA"), nullptr);
    EXPECT_EQ(GetStructSize("RgnRule"), 84);
    EXPECT_EQ(structList.load(), getStructRegistryMark());
    freeStructList(1);
    EXPECT_EQ(structList.load(), nullptr);
    // The mark has to be cleared with the list, or it would point at a freed entry.
    EXPECT_EQ(getStructRegistryMark(), nullptr);
}

TEST_F(Registry, TagValidityAndFormats)
{
    // The second value is 1 for a refused tag. Format names are reserved in either case, _NEXT_
    // only as spelled here, and a byte after the sixteenth character is not looked at.
    const std::pair<const char*, int> tags[] = {
        {"MyTag", 0}, {"", 1}, {nullptr, 1}, {"float", 1}, {"STRUCT.X", 1}, {"_NEXT_", 1},
        {"abc\x80", 1}, {"0123456789abcdef\x80", 0}, {"_next_", 0},
    };
    for (auto [tag, invalid] : tags) EXPECT_EQ(isInvalidStructureTag(tag), invalid) << (tag ? tag : "(null)");
    EXPECT_EQ(isAllowedStructFormat(FMT_DEFAULT), 0);
    EXPECT_EQ(isAllowedStructFormat(FMT_HISTORY), 0);
    EXPECT_EQ(isAllowedStructFormat(FMT_HISTORY - 256), 0);
    EXPECT_EQ(isAllowedStructFormat(FMT_INT32), 1);
    EXPECT_EQ(SetMarshallBooleanAsByte(1), 1);
    EXPECT_EQ(gMarshallBooleanAsByte.load(), 1);
}

} // namespace
