// Channel addresses: parsing of every text form, merging of relative
// addresses, the text form, the name view for the RPC protocol and the
// cached monitor.

#include "varim/values/eq_adr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using varim::EqAdr;

// The six parts as strings of their own, so that == compares characters and not pointers. Rows of
// the tables below fill them in this order, with device before location.
struct Parsed {
    std::string protocol, host, facility, device, location, property;
    bool operator==(const Parsed&) const = default;
};

// Copies the parts out of the address, so the result stays valid when the address is changed or,
// as with a temporary, destroyed.
Parsed parts_of(const EqAdr& a)
{
    return {a.protocol(), a.host(), a.facility(), a.device(), a.location(), a.property()};
}

// Used by GoogleTest to print both sides of a failed comparison. The bars keep empty parts
// visible, so a part that landed one place too far can be told from a missing one.
std::ostream& operator<<(std::ostream& os, const Parsed& p)
{
    return os << "[" << p.protocol << "|" << p.host << "|" << p.facility << "|" << p.device << "|" << p.location
              << "|" << p.property << "]";
}

// The two sides of the limit of 64 characters per part: x64 just fits, y70 loses its last 6
// characters.
const std::string x64(64, 'x');
const std::string y70(70, 'y');

// Each row gives a text, the parts it must be split into and the text that show_adr makes of them.
// The last two need not match the input: blanks, tabs and zero bytes separate parts like a slash,
// and parts after the property are dropped.
TEST(EqAdrParse, TextForms)
{
    struct Case {
        std::string text;
        Parsed parts;
        std::string shown;
    };
    const Case cases[] = {
        {"F/D/L/P", {"", "", "F", "D", "L", "P"}, "F/D/L/P"},
        {"varim://srv/F/D/L/P", {"varim", "srv", "F", "D", "L", "P"}, "varim://srv/F/D/L/P"},
        {"varimzmq://srv:5/F/D/L/P", {"varimzmq", "srv:5", "F", "D", "L", "P"}, "varimzmq://srv:5/F/D/L/P"},
        {"kosp:/F/D/L/P", {"kosp", "", "F", "D", "L", "P"}, "kosp:/F/D/L/P"},
        {"epics://srv/REC", {"epics", "srv", "", "", "", "REC"}, "epics://srv/REC"},
        {"varim://srv", {"varim", "", "srv", "", "", ""}, "varim:///srv///"},
        {"varim:///F/D/L/P", {"varim", "", "F", "D", "L", "P"}, "varim:///F/D/L/P"},
        {"", {}, "///"},
        {":/", {}, "///"},
        {":////", {}, "///"},
        {":/A/B", {"", "", "A", "B", "", ""}, "A/B//"},
        // The second '/' after "kosp:" starts the path.
        {"kosp://F/D/L/P", {"kosp", "", "", "F", "D", "L"}, "kosp://F/D/L"},
        // ":/" inside the path still splits off a protocol.
        {"F/D:/X", {"F/D", "", "X", "", "", ""}, "X///"},
        // Only the exact lower-case words have a prefix of their own.
        {"EPICS://srv/REC", {"EPICS", "srv", "REC", "", "", ""}, "REC///"},
        {"abcdefghij://h/F", {"abcdefgh", "h", "F", "", "", ""}, "F///"},
        {"varim://" + y70 + "/F", {"varim", y70.substr(0, 64), "F", "", "", ""}, "varim://" + y70.substr(0, 64) + "/F///"},
        {"/A/B/C/D", {"", "", "", "A", "B", "C"}, "/A/B/C"},
        {"A B/C/D", {"", "", "A", "B", "C", "D"}, "A/B/C/D"},
        {"A\tB", {"", "", "A", "B", "", ""}, "A/B//"},
        {"AB\xC3" "CD/E", {"", "", "AB", "CD", "E", ""}, "AB/CD/E/"},
        {"F//L", {"", "", "F", "", "L", ""}, "F//L/"},
        {"F/D/L/P/", {"", "", "F", "D", "L", "P"}, "F/D/L/P"},
        {"F/D/L/P/more/parts", {"", "", "F", "D", "L", "P"}, "F/D/L/P"},
        {std::string(100, 'f') + "/D", {"", "", std::string(64, 'f'), "D", "", ""}, std::string(64, 'f') + "/D//"},
        {std::string("A\0B/C", 5), {"", "", "A", "B", "C", ""}, "A/B/C/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EqAdr a(c.text);
        EXPECT_EQ(parts_of(a), c.parts);
        EXPECT_EQ(a.show_adr(), c.shown);
        // Assigning a text to an existing address must split it exactly as the constructor does.
        EqAdr b;
        b = tovik::string_view(c.text);
        EXPECT_EQ(parts_of(b), c.parts);
    }
}

TEST(EqAdrParse, ParsingReplacesTheWholeAddress)
{
    EqAdr a("varim://srv/F/D/L/P");
    // Unlike merge, adr keeps nothing of the old address: parts that the new text does not name
    // become empty, and so do protocol and host.
    a.adr("X");
    EXPECT_EQ(parts_of(a), (Parsed{"", "", "X", "", "", ""}));
}

TEST(EqAdrParse, DomainAndSplit)
{
    auto s = EqAdr::split_protocol_and_hostname("varim://host/F/D");
    // The pieces are compared through data and size, because a view into a longer text has no zero
    // at its own end.
    EXPECT_EQ(std::string(s.protocol.data(), s.protocol.size()), "varim");
    EXPECT_EQ(std::string(s.host.data(), s.host.size()), "host");
    EXPECT_EQ(std::string(s.rest.data(), s.rest.size()), "F/D");

    EqAdr a("varim://old/A/B/C/D");
    auto rest = a.get_domain("F/D");  // no prefix: protocol and host stay
    EXPECT_EQ(std::string(rest.data(), rest.size()), "F/D");
    EXPECT_EQ(a.host(), "old");
    rest = a.get_domain("varimzmq://new/X");
    EXPECT_EQ(std::string(rest.data(), rest.size()), "X");
    EXPECT_EQ(a.protocol(), "varimzmq");
    EXPECT_EQ(a.host(), "new");
}

TEST(EqAdrSet, SettersCutAndKeepOrder)
{
    EqAdr a;
    // The arguments of set run facility, location, device, property, while the text form has the
    // device before the location. "L" as second argument therefore shows up third in "F/D/L/P".
    a.set("F", "L", "D", "P");
    EXPECT_EQ(parts_of(a), (Parsed{"", "", "F", "D", "L", "P"}));
    EXPECT_EQ(a.show_adr(), "F/D/L/P");

    // The protocol has a tighter limit than the other parts: of these 13 characters the first 8
    // stay, "varimzmq".
    a.set_protocol("varimzmqextra");
    a.set_host(y70);
    a.set_facility(y70);
    a.set_device("d");
    a.set_location("l");
    a.set_property("p");
    EXPECT_EQ(parts_of(a), (Parsed{"varimzmq", y70.substr(0, 64), y70.substr(0, 64), "d", "l", "p"}));

    // Parts may be set from the address's own parts.
    a.set(a.property(), a.device(), a.location(), a.facility());
    // The old facility, 64 times 'y', is passed as the new property, while "p" becomes the
    // facility. Were the facility overwritten before the property is read, the property would come
    // out as "p".
    EXPECT_EQ(parts_of(a), (Parsed{"varimzmq", y70.substr(0, 64), "p", "l", "d", y70.substr(0, 64)}));

    a.clear();
    EXPECT_EQ(parts_of(a), Parsed{});
}

// Merging keeps every part of the base that the text leaves empty or does not reach: "/X" on
// A/B/C/D changes the device alone. A part that starts with a dot is appended to the base part, so
// "///.SET" turns D into "D.SET".
TEST(EqAdrMerge, RelativeAddresses)
{
    struct Case {
        std::string base;
        std::string text;
        Parsed parts;
    };
    // "$f", "$d", "$l" and "$p" stand for parts of the base, as they were before the merge: in
    // "$p-$l/$f" the facility becomes "D-C", yet the device still gets "A". After any other letter
    // the dollar sign just disappears, so "$F" gives "F". A zero byte ends the merge, whereas in
    // parsing it separates two parts. "$f$f" on 64 characters makes 128, and the cut to 64 comes
    // at the end.
    const Case cases[] = {
        {"A/B/C/D", "/X", {"", "", "A", "X", "C", "D"}},
        {"A/B/C/D", "//C2", {"", "", "A", "B", "C2", "D"}},
        {"A/B/C/D", "///.SET", {"", "", "A", "B", "C", "D.SET"}},
        {"A/B/C/D", "$f2/$d", {"", "", "A2", "B", "C", "D"}},
        {"A/B/C/D", "$p-$l/$f", {"", "", "D-C", "A", "C", "D"}},
        {"A/B/C/D", "Q/R/S/T", {"", "", "Q", "R", "S", "T"}},
        {"A/B/C/D", "$x", {"", "", "x", "B", "C", "D"}},
        {"A/B/C/D", "$F", {"", "", "F", "B", "C", "D"}},
        {"A/B/C/D", "X/Y", {"", "", "X", "Y", "C", "D"}},
        {"A/B/C/D", ".1/.2", {"", "", "A.1", "B.2", "C", "D"}},
        {"A/B/C/D", "", {"", "", "A", "B", "C", "D"}},
        {"A/B/C/D", "X Y", {"", "", "X", "Y", "C", "D"}},
        {"A/B/C/D", "X/Y/Z/W/V", {"", "", "X", "Y", "Z", "W"}},
        {"A/B/C/D", "varim://srv/X", {"varim", "srv", "X", "B", "C", "D"}},
        {"epics://srv/REC", "NEW", {"epics", "srv", "", "", "", "NEW"}},
        {"A/B/C/D", std::string("X\0Y", 3), {"", "", "X", "B", "C", "D"}},
        // A '$' at the very end of the text ends the merge.
        {"A/B/C/D", std::string("/").append(20, 'Y').append("$"), {"", "", "A", std::string(20, 'Y'), "C", "D"}},
        {"A/B/C/D", "$", {"", "", "", "B", "C", "D"}},
        // Parts grow beyond 64 characters only during the merge.
        {x64 + "/B/C/D", "$f$f", {"", "", x64, "B", "C", "D"}},
        {"A/B/C/D", "." + y70, {"", "", ("A." + y70).substr(0, 64), "B", "C", "D"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base + " <- " + c.text);
        EqAdr a(c.base);
        a.merge(c.text);
        EXPECT_EQ(parts_of(a), c.parts);
        // The expected text is joined from the four name parts alone, so it fits only rows without
        // a protocol; the others would start with a prefix.
        if (c.parts.protocol.empty()) {  // the whole parts, not up to a zero byte
            EXPECT_EQ(a.show_adr(), c.parts.facility + "/" + c.parts.device + "/" + c.parts.location + "/" +
                                        c.parts.property);
        }
    }
}

TEST(EqAdrNameString, PartsInWireOrder)
{
    EqAdr a("F/DE/LOC/PROP");
    EqNameString* n = a.name_string();
    ASSERT_NE(n, nullptr);
    // The counts include the terminating zero: "F" has length 2 and "PROP" has length 5.
    EXPECT_EQ(n->facility.len, 2u);
    EXPECT_STREQ(n->facility.val, "F");
    EXPECT_EQ(n->location.len, 4u);
    EXPECT_STREQ(n->location.val, "LOC");
    EXPECT_EQ(n->device.len, 3u);
    EXPECT_STREQ(n->device.val, "DE");
    EXPECT_EQ(n->property.len, 5u);
    EXPECT_STREQ(n->property.val, "PROP");

    // Refreshed after a change.
    a.set_location("");
    // The name view is asked for again because it is brought up to date by this call. An empty
    // part still has its terminating zero, hence length 1 and not 0.
    n = a.name_string();
    EXPECT_EQ(n->location.len, 1u);
    EXPECT_STREQ(n->location.val, "");
}

// Encodes a name and returns the bytes written; `ok` tells whether the encoding succeeded. Four
// parts of at most 64 bytes with a 4-byte count each need 272 bytes, so a failure comes from a
// part's length and not from the size of the buffer.
std::vector<char> encode_name(EqNameString* name, bool* ok)
{
    std::vector<char> buf(2048);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    *ok = xdr_EqNameString(&x, name);
    // The position has to be read before the stream is destroyed. Cutting the buffer to it gives a
    // decoder exactly the bytes that were written.
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return buf;
}

TEST(EqAdrNameString, APartTooLongForTheWireIsRefusedNotCut)
{
    // The wire's 64 bytes per part include the terminating zero: 63
    // characters travel whole, 64 make the encoding fail rather than reach
    // the server as a different, shorter name.
    const std::string x63 = x64.substr(0, 63);
    EqAdr fits(x63 + "/D/" + x63 + "/P");
    bool ok = false;
    std::vector<char> wire = encode_name(fits.name_string(), &ok);
    ASSERT_TRUE(ok);
    // The zeroed struct matters: XDR allocates memory for a part only where its pointer is null.
    // That memory is released by xdr_free below, after the parts have been copied out.
    EqNameString back{};
    XDR x;
    xdrmem_create(&x, wire.data(), static_cast<u_int>(wire.size()), XDR_DECODE);
    ASSERT_TRUE(xdr_EqNameString(&x, &back));
    xdr_destroy(&x);
    EXPECT_EQ(parts_of(EqAdr(&back)), (Parsed{"", "", x63, "D", x63, "P"}));
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_EqNameString), &back);

    for (const std::string& address : {x64 + "/D/L/P", "F/D/L/" + x64}) {
        EqAdr a(address);
        EqNameString* n = a.name_string();
        // The view itself holds the part uncut: 64 + 1 characters and two terminating zeros make
        // 67. So it is the encoding that refuses the name, not an earlier step that shortens it.
        EXPECT_EQ(n->facility.len + n->property.len, std::strlen(a.facility()) + std::strlen(a.property()) + 2);
        encode_name(n, &ok);
        EXPECT_FALSE(ok) << address;
    }
}

TEST(EqAdrNameString, ReceivedNamesAreReadByTheirCount)
{
    // Exactly sized buffers without a terminating zero, as a peer may send.
    auto exact = [](const std::string& s) {
        // With no spare byte behind the characters, AddressSanitizer reports a read that goes past
        // the count.
        auto p = std::make_unique<char[]>(s.size());
        std::memcpy(p.get(), s.data(), s.size());
        return p;
    };
    auto f = exact("FAC"), l = exact(std::string("LO\0XX", 5)), d = exact(y70), p = exact("P");
    // Wire order again: facility, location, device, property. The location ends at its zero byte
    // although its count is 5, the device is cut from 70 to 64, and the property is empty because
    // its count is 0, whatever its buffer holds.
    EqNameString name{{3, f.get()}, {5, l.get()}, {70, d.get()}, {0, p.get()}};
    EqAdr a(&name);
    EXPECT_EQ(parts_of(a), (Parsed{"", "", "FAC", y70.substr(0, 64), "LO", ""}));

    // The cast selects the constructor that takes a name; a null name gives an address with empty
    // parts.
    EqAdr empty(static_cast<const EqNameString*>(nullptr));
    EXPECT_EQ(parts_of(empty), Parsed{});
}

TEST(EqAdrCache, EveryChangeClearsTheMonitor)
{
    // The test compares the pointer and needs no Monitor behind it, so the address of a local
    // array will do.
    int dummy[2];
    auto* monitor = reinterpret_cast<varim::Monitor*>(&dummy[0]);
    const std::vector<std::pair<const char*, std::function<void(EqAdr&)>>> changes = {
        {"set_protocol", [](EqAdr& a) { a.set_protocol("varim"); }},
        {"set_host", [](EqAdr& a) { a.set_host("h"); }},
        {"set_facility", [](EqAdr& a) { a.set_facility("f"); }},
        {"set_device", [](EqAdr& a) { a.set_device("d"); }},
        {"set_location", [](EqAdr& a) { a.set_location("l"); }},
        {"set_property", [](EqAdr& a) { a.set_property("p"); }},
        {"set", [](EqAdr& a) { a.set("a", "b", "c", "d"); }},
        {"clear", [](EqAdr& a) { a.clear(); }},
        {"adr", [](EqAdr& a) { a.adr("X/Y/Z/W"); }},
        {"assign text", [](EqAdr& a) { a = tovik::string_view("X/Y/Z/W"); }},
        {"merge part", [](EqAdr& a) { a.merge("//L2"); }},
        {"merge host", [](EqAdr& a) { a.merge("varim://h2/"); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        // A new address for each change, so that one change cannot hide that another fails to
        // clear the cache.
        EqAdr a("F/D/L/P");
        a.set_cached_monitor(monitor, 42);
        ASSERT_EQ(a.cached_monitor(), monitor);
        change(a);
        EXPECT_EQ(a.cached_monitor(), nullptr);
        EXPECT_EQ(a.cached_generation(), 42u);  // the resolver sees it had cached before
    }

    EqAdr a("F/D/L/P");
    a.set_cached_monitor(monitor, 42);
    a.merge("");  // nothing in the text: nothing changes
    EXPECT_EQ(a.cached_monitor(), monitor);
    a.name_string();
    a.show_adr();
    EXPECT_EQ(a.cached_monitor(), monitor);

    // Copies start without a cache; assignment clears both words.
    EqAdr copy(a);
    // A copy starts with both words at zero, unlike a changed address, which loses the monitor but
    // keeps its generation.
    EXPECT_EQ(copy.cached_monitor(), nullptr);
    EXPECT_EQ(copy.cached_generation(), 0u);
    EXPECT_EQ(copy.show_adr(), "F/D/L/P");
    EqAdr target("X");
    target.set_cached_monitor(monitor, 7);
    target = a;
    EXPECT_EQ(target.cached_monitor(), nullptr);
    EXPECT_EQ(target.cached_generation(), 0u);
    EXPECT_EQ(target.show_adr(), "F/D/L/P");
    // Going through a reference avoids the compiler's warning about plain self-assignment. The
    // parts must survive it.
    const EqAdr& self = target;
    target = self;
    EXPECT_EQ(target.show_adr(), "F/D/L/P");
    EXPECT_EQ(a.cached_monitor(), monitor);
}

}  // namespace
