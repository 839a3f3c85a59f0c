#include "varim/values/eq_errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>

namespace {

const std::map<int, std::string> expected_texts = {
    {0, "ok"}, {1, "not available"}, {2, "illegal function"}, {3, "illegal type"},
    {4, "illegal device no"}, {5, "illegal parameter"}, {6, "offline"}, {7, "warning"},
    {8, "frame error"}, {9, "re error"}, {10, "parity error"}, {11, "device not resp"},
    {13, "device offline"}, {14, "device online"}, {15, "system restart"},
    {16, "booking error"}, {17, "rukal line err"}, {18, "illegal system"},
    {19, "read error"}, {20, "write error"}, {21, "automat. off"}, {22, "state error"},
    {23, "can not switch"}, {24, "overload"}, {25, "open error"}, {26, "wrong order"},
    {27, "not opened"}, {28, "remote error"}, {29, "out of range"},
    {30, "archiving error"}, {31, "io access error"}, {32, "dma access error"},
    {33, "device timeout"}, {34, "operation error"}, {35, "device power off"},
    {40, "rukal frame error"}, {41, "rukal no response"}, {42, "rukal parity error"},
    {43, "rukal timeout"}, {100, "unavailable server"}, {101, "illegal service"},
    {102, "rpc error"}, {103, "ens error"}, {104, "illegal monitor"},
    {105, "illegal protocol"}, {106, "epics error"}, {107, "service in use"},
    {108, "no epics"}, {109, "not implemented"}, {111, "not compatible"},
    {116, "no connection"}, {117, "connection timeout"}, {118, "no data"},
    {119, "no ens entry"}, {120, "faulty channels"}, {121, "shmem error"},
    {122, "unsupported domain"}, {123, "kosp error"}, {124, "stale data"},
    {125, "zmq error"}, {126, "zmq send error"}, {127, "zmq receive error"},
    {143, "device error"}, {500, "no beam"}, {1000, "illegal location"},
    {1001, "illegal property"}, {1002, "no subscription"}, {1003, "illegal value"},
    {1004, "illegal operation"}, {1006, "no permission"}, {1007, "illegal address"},
    {1008, "alias_disabled"}, {1009, "conf. file error"}, {1010, "not active"},
    {1012, "read only"}, {1013, "illegal format"}, {1014, "unimplemented"},
    {1015, "system error"}, {1016, "wrong recipient"},
};

std::string undefined_text(int code)
{
    return "undef. err = " + std::to_string(code);
}

// A lookup from another translation unit's static initialiser must already
// see the table.
const std::string text_during_static_init = get_error_string(116);

TEST(ErrorTable, EveryCodeHasItsTextAndEveryOtherCodeTheFallback)
{
    ASSERT_EQ(expected_texts.size(), 79u);
    for (int code = -50; code <= 1100; ++code) {
        const auto it = expected_texts.find(code);
        const std::string want = it != expected_texts.end() ? it->second : undefined_text(code);
        EXPECT_EQ(get_error_string(code), want) << "code " << code;
    }
    EXPECT_EQ(text_during_static_init, "no connection");
}

TEST(ErrorTable, EnumeratorsCarryTheirCodes)
{
    EXPECT_STREQ(get_error_string(ERR_ALIAS_DISABLED), "alias_disabled");
    EXPECT_STREQ(get_error_string(ERR_WRONG_RECIPIENT), "wrong recipient");
    EXPECT_STREQ(get_error_string(ERR_NO_CONNECTION), "no connection");
    static_assert(sizeof(eq_errors) == 4);
}

TEST(ErrorTable, TableTextsStayValid)
{
    const char* ok = get_error_string(0);
    get_error_string(12);
    get_error_string(1);
    EXPECT_STREQ(ok, "ok");
    EXPECT_EQ(get_error_string(0), ok);
}

TEST(ErrorTable, FallbackTextFitsExtremeCodes)
{
    const char* text = get_error_string(-2147483647 - 1);
    EXPECT_STREQ(text, "undef. err = -2147483648");
    EXPECT_EQ(std::strlen(text), 24u);
    EXPECT_EQ(get_error_string(2147483647), undefined_text(2147483647));
}

TEST(ErrorTable, FallbackBufferIsReusedWithinAThread)
{
    const char* first = get_error_string(12);
    const char* second = get_error_string(1005);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "undef. err = 1005");
}

TEST(ErrorTable, FallbackBufferBelongsToItsThread)
{
    constexpr int rounds = 20000;
    bool ok_a = true;
    bool ok_b = true;
    auto worker = [](int code, bool& ok) {
        const std::string want = undefined_text(code);
        for (int i = 0; i < rounds; ++i) {
            const char* text = get_error_string(code);
            if (want != text)
                ok = false;
            if (std::strcmp(get_error_string(0), "ok") != 0)
                ok = false;
        }
    };
    std::thread a(worker, 12, std::ref(ok_a));
    std::thread b(worker, -77777, std::ref(ok_b));
    a.join();
    b.join();
    EXPECT_TRUE(ok_a);
    EXPECT_TRUE(ok_b);
}

TEST(Exceptions, ErrorCodeIsCaughtAsErrorAndKeepsCode)
{
    try {
        throw varim::ErrorCode("No ZeroMQ connection", 116);
    } catch (const varim::Error& e) {
        EXPECT_STREQ(e.what(), "No ZeroMQ connection");
        EXPECT_EQ(e.get_message(), "No ZeroMQ connection");
        const auto* with_code = dynamic_cast<const varim::ErrorCode*>(&e);
        ASSERT_NE(with_code, nullptr);
        EXPECT_EQ(with_code->get_error_code(), 116);
    }
}

TEST(Exceptions, ErrorIsARuntimeErrorAndCopiesItsMessage)
{
    const varim::Error original(std::string("Deserialization: truncated"));
    const varim::Error copy = original;
    EXPECT_EQ(copy.get_message(), "Deserialization: truncated");
    try {
        throw varim::Error("plain");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "plain");
    }
    const varim::ErrorCode coded("x", -3);
    const varim::ErrorCode coded_copy = coded;
    EXPECT_EQ(coded_copy.get_error_code(), -3);
    EXPECT_EQ(coded_copy.get_message(), "x");
}

}  // namespace
