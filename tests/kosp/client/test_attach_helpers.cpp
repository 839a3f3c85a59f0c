// The helpers of the attach path that work on one link's names and
// buffers: redirection targets and re-attachment to a new layout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kosp/client/attach.h"
#include "kosp/client/link_table.h"
#include "kosp/runtime/fixed_text.h"

namespace {

void setName(char* field, size_t width, const char* text)
{
    std::memset(field, 0, width);
    kosp::detail::copy_fixed(field, width, text);
}

// A link record of its own, outside the table.
struct Link {
    ConTblEntry e{};
    Link(int protocol, const char* property);
};

Link::Link(int protocol, const char* property)
{
    e.protocol = protocol;
    setName(e.context, sizeof e.context, "SITE");
    setName(e.expName, sizeof e.expName, "OLDSRV");
    setName(e.devName, sizeof e.devName, "DEV1");
    setName(e.prpName, sizeof e.prpName, property);
}

// The 192 bytes of a level 6 or 7 redirection.
std::string target192(const char* context, const char* server, const char* device, const char* property)
{
    std::string data(192, '\0');
    data.replace(0, std::strlen(context), context);
    data.replace(32, std::strlen(server), server);
    data.replace(64, std::strlen(device), device);
    data.replace(128, std::strlen(property), property);
    return data;
}

// Name-server links are known by their names without regard to case.
TEST(NameServerLinks, AreKnownWithoutRegardToCase)
{
    for (const char* name : {"/SITE/ENSEQM/#2", "/site/enseqm/#2", "EnsEqm/CTX", "ens", "/site/ens/x", "/Service/Ens/y"})
        EXPECT_TRUE(isENSCall(name)) << name;
    for (const char* name : {"/SITE/ENSX/DEV", "ENS2", "/SITE/SERVER/ENS"}) EXPECT_FALSE(isENSCall(name)) << name;
    EXPECT_FALSE(isENSCall(nullptr));
}

TEST(RedirectionTarget, NamesComeFromResponseOrFromTheLink)
{
    struct Case {
        const char* linkProperty;
        std::string data;
        const char* context;
        const char* server;
        const char* device;
        std::string property;
    };
    const Case cases[] = {
        {"VALUE", target192("OTHER", "NEWSRV", "DEV9", "AMPL"), "OTHER", "NEWSRV", "DEV9", "AMPL"},
        // Empty context, device and property are the link's own.
        {"VALUE", target192("", "NEWSRV", "", ""), "SITE", "NEWSRV", "DEV1", "VALUE"},
        {"VALUE", target192("OTHER", "NEWSRV", "", "AMPL"), "OTHER", "NEWSRV", "DEV1", "AMPL"},
        // The link's meta suffix follows it to the new property...
        {"VALUE.MAX", target192("", "NEWSRV", "", "AMPL"), "SITE", "NEWSRV", "DEV1", "AMPL.MAX"},
        {"VALUE.HIST", target192("", "ARCHIVE", "", "AMPL"), "SITE", "ARCHIVE", "DEV1", "AMPL.HIST"},
        // ...but not to the history server, nor onto a meta-property.
        {"VALUE.HIST", target192("", "history", "", "AMPL"), "SITE", "history", "DEV1", "AMPL"},
        {"VALUE.MAX", target192("", "NEWSRV", "", "AMPL.MIN"), "SITE", "NEWSRV", "DEV1", "AMPL.MIN"},
        // No suffix once the property is 48 characters long.
        {"VALUE.MAX", target192("", "NEWSRV", "", std::string(48, 'P').c_str()), "SITE", "NEWSRV", "DEV1",
         std::string(48, 'P')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.linkProperty + std::string(" -> ") + c.server);
        const Link link(7, c.linkProperty);
        RedirTarget t;
        ASSERT_EQ(prepRedirString(&link.e, &t, c.data.data(), c.data.size()), 0);
        EXPECT_STREQ(t.context, c.context);
        EXPECT_STREQ(t.server, c.server);
        EXPECT_STREQ(t.device, c.device);
        EXPECT_EQ(t.property, c.property);
    }
}

TEST(RedirectionTarget, FullWidthNamesStayTerminated)
{
    const std::string data = target192(std::string(32, 'C').c_str(), std::string(32, 'S').c_str(),
                                       std::string(64, 'D').c_str(), std::string(64, 'P').c_str());
    const Link link(6, "VALUE");
    RedirTarget t;
    ASSERT_EQ(prepRedirString(&link.e, &t, data.data(), data.size()), 0);
    EXPECT_EQ(std::string(t.context), std::string(32, 'C'));
    EXPECT_EQ(std::string(t.server), std::string(32, 'S'));
    EXPECT_EQ(std::string(t.device), std::string(64, 'D'));
    EXPECT_EQ(std::string(t.property), std::string(64, 'P'));
}

TEST(RedirectionTarget, LevelFiveCarriesServerAndProperty)
{
    std::string data(32, '\0');
    data.replace(0, 6, "NEWSRV");
    data.replace(16, 4, "AMPL");
    const Link link(5, "VALUE");
    RedirTarget t;
    ASSERT_EQ(prepRedirString(&link.e, &t, data.data(), data.size()), 0);
    EXPECT_STREQ(t.context, "SITE");
    EXPECT_STREQ(t.server, "NEWSRV");
    EXPECT_STREQ(t.device, "DEV1");
    EXPECT_STREQ(t.property, "AMPL");
}

TEST(RedirectionTarget, ShortResponseAndUnknownLevel)
{
    // A response cut inside the server name reads only what arrived.
    const std::string data = target192("OTHER", "NEWSRV", "DEV9", "AMPL").substr(0, 35);
    const Link link(7, "VALUE");
    RedirTarget t;
    ASSERT_EQ(prepRedirString(&link.e, &t, data.data(), data.size()), 0);
    EXPECT_STREQ(t.context, "OTHER");
    EXPECT_STREQ(t.server, "NEW");
    EXPECT_STREQ(t.device, "DEV1");
    EXPECT_STREQ(t.property, "VALUE");

    const Link old(4, "VALUE");
    EXPECT_EQ(prepRedirString(&old.e, &t, data.data(), data.size()), 94);
}

} // namespace
