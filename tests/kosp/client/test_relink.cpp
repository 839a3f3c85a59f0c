// Relinking of links whose output the server delivers in another shape,
// on links to a server row whose port never answers; the error value and
// the removal of dependent links.
#include "kosp/client/relink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kosp/client/attach.h"
#include "kosp/client/client_cycle.h"
#include "kosp/client/client_support.h"
#include "kosp/client/exec_link.h"
#include "kosp/client/link_interface.h"
#include "kosp/client/link_table.h"
#include "kosp/client/notification.h"
#include "kosp/runtime/bitfields.h"
#include "kosp/runtime/dtype.h"
#include "kosp/runtime/fixed_text.h"
#include "kosp/runtime/formats.h"
#include "kosp/runtime/hooks.h"
#include "kosp/runtime/struct_registry.h"
#include "link_support.h"

using namespace kosp;
using kosp::test::descriptor;

namespace {

struct Delivery {
    int id;
    int code;
    void* reference;
};
std::vector<Delivery> gDelivered;
void plain(int id, int code) { gDelivered.push_back({id, code, nullptr}); }
void withReference(int id, int code, void* reference) { gDelivered.push_back({id, code, reference}); }

class Relink : public test::ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        int port = 0;
        silent_ = test::silentUdpSocket(&port);
        ASSERT_GE(silent_, 0);
        test::useNameFiles(dir(), "SINK,SINKFEC,SNKEQM,TEST\n",
                           "SINKFEC,127.0.0.1," + std::to_string(port - 9003) + "\n");
        gDelivered.clear();
    }
    void TearDown() override
    {
        CloseClients(1);
        close(silent_);
        test::dropNameFiles();
        ClientTest::TearDown();
    }
    int attach(const char* device, const char* property, DTYPE* out, int cbId = kNoCallbackId,
               LinkCallback callback = plain, void* reference = nullptr)
    {
        return _attachLink((std::string("/TEST/SINK/") + device).c_str(), property, out, nullptr, 1, 1000, callback,
                           kModeTimer, cbId, reference, -1);
    }
    // A link of count INT32 values into a buffer of the fixture.
    int attachInts(const char* device, const char* property = "VALUE", int count = 1, int cbId = kNoCallbackId)
    {
        buffers_.push_back(std::make_unique<int32_t[]>(static_cast<size_t>(count)));
        DTYPE out = descriptor(buffers_.back().get(), count, FMT_INT32);
        return attach(device, property, &out, cbId);
    }
    // A record of the request DEV1 VALUE, asked as ten floats and answered
    // in twenty doubles, that holds no caller's buffer.
    void recordWithoutBuffer()
    {
        float own[10] = {};
        DTYPE out = descriptor(own, 10, FMT_FLOAT);
        const int lid = attach("DEV1", "VALUE", &out);
        ASSERT_GT(lid, 0);
        ASSERT_EQ(appendReLnkLst(linkEntry(lid), "", FMT_DOUBLE, 20, 179), 0);
        ASSERT_EQ(reAttachLink(lid, 0), 0);
        ASSERT_EQ(CloseLink(lid), 0);
    }
    // Notifies the link as the intake would after a response.
    static void deliver(int lid, int code)
    {
        linkEntry(lid)->pending = 1;
        NotifyClient(lid, code);
    }
    int silent_ = -1;
    std::vector<std::unique_ptr<int32_t[]>> buffers_;
};

TEST_F(Relink, SizeAndFormatRelinkKeepsTheCallersShape)
{
    float values[10] = {};
    DTYPE out = descriptor(values, 10, FMT_FLOAT);
    const int lid = attach("DEV1", "VALUE", &out, 77);
    ASSERT_GT(lid, 0);
    ConTblEntry* e = linkEntry(lid);
    EXPECT_EQ(reAttachLink(lid, 0), 58);   // empty table

    ASSERT_EQ(appendReLnkLst(e, "", FMT_DOUBLE, 20, 179), 0);
    EXPECT_EQ(gReLnkTblSize.load(), 1);
    const ReLnkEntry* r = e->relinkEntry;
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->key, "/TEST/SINK/DEV1[VALUE]");
    EXPECT_EQ(r->kind, 179);
    EXPECT_EQ(r->prevFormat.load(), FMT_FLOAT);
    EXPECT_EQ(r->prevSize.load(), 10);
    EXPECT_EQ(r->newFormat.load(), FMT_DOUBLE);
    EXPECT_EQ(r->newSize.load(), 20);
    EXPECT_EQ(e->callback, _relinkXrefCb);
    EXPECT_EQ(e->cbId, lid);
    const ReLnkCallback* saved = r->callbacks.load();
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->callback, plain);
    EXPECT_EQ(saved->cbId, 77);
    EXPECT_EQ(saved->linkId.load(), lid);
    EXPECT_EQ(saved->next, nullptr);
    // The same relink again is known already.
    EXPECT_EQ(appendReLnkLst(e, "", FMT_DOUBLE, 20, 179), 0);
    EXPECT_EQ(gReLnkTblSize.load(), 1);

    ASSERT_EQ(reAttachLink(lid, 0), 0);
    EXPECT_EQ(e->formatOut, FMT_DOUBLE);
    EXPECT_EQ(e->sizeOut, 20u);
    EXPECT_EQ(e->outBufferSize, 160u);
    EXPECT_EQ(e->ownsBuffer, 160u);
    EXPECT_NE(e->dataOut, static_cast<void*>(values));
    EXPECT_EQ(e->callerOut, static_cast<void*>(values));
    EXPECT_EQ(e->heartbeat.load(), kHeartbeatSend);
    EXPECT_EQ(e->relinkEntry, r);
    // Applied: nothing more to re-attach.
    EXPECT_EQ(reAttachLink(lid, 0), 58);
    // The accessors describe the caller's buffer in the caller's shape.
    e->numValues = 20;
    DTYPE told{};
    ASSERT_EQ(GetDataFromLinkId(lid, &told, nullptr), 0);
    EXPECT_EQ(told.format, FMT_FLOAT);
    EXPECT_EQ(told.elementCount, 10);
    EXPECT_EQ(told.data, static_cast<void*>(values));
    EXPECT_EQ(GetCompletionDataType(lid), FMT_FLOAT);
    EXPECT_EQ(GetCompletionDataSize(lid), 10);

    // Each delivery of 20 doubles reaches the caller as its 10 floats,
    // with its own callback id; errors pass as they are.
    auto* received = static_cast<double*>(e->dataOut);
    for (int i = 0; i < 20; ++i) received[i] = 0.5 + i;
    deliver(lid, 0);
    for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(values[i], 0.5f + static_cast<float>(i)) << i;
    deliver(lid, 45);
    ASSERT_EQ(gDelivered.size(), 2u);
    EXPECT_EQ(gDelivered[0].id, 77);
    EXPECT_EQ(gDelivered[0].code, 0);
    EXPECT_EQ(gDelivered[1].code, 45);
}

TEST_F(Relink, LaterAttachOfARelinkedRequestTakesTheRelinkedShape)
{
    float first[10] = {};
    DTYPE out = descriptor(first, 10, FMT_FLOAT);
    const int lid = attach("DEV1", "VALUE", &out);
    ASSERT_GT(lid, 0);
    ConTblEntry* e = linkEntry(lid);
    ASSERT_EQ(appendReLnkLst(e, "", FMT_DOUBLE, 20, 179), 0);
    ASSERT_EQ(reAttachLink(lid, 0), 0);
    ReLnkEntry* r = e->relinkEntry;

    // The same request again shares the relinked link in its shape; the
    // caller's descriptor keeps the caller's shape, and each link maps into
    // its own caller's buffer.
    float second[10] = {};
    DTYPE again = descriptor(second, 10, FMT_FLOAT);
    const int later = attach("DEV1", "VALUE", &again);
    ASSERT_GT(later, 0);
    ConTblEntry* l = linkEntry(later);
    EXPECT_EQ(l->parentLink, lid);
    EXPECT_EQ(l->relinkEntry, r);
    EXPECT_EQ(l->formatOut, FMT_DOUBLE);
    EXPECT_EQ(l->sizeOut, 20u);
    EXPECT_NE(l->dataOut, static_cast<void*>(second));
    EXPECT_STREQ(l->linkName, "/TEST/SINK/DEV1[VALUE]");
    EXPECT_EQ(again.format, FMT_FLOAT);
    EXPECT_EQ(again.elementCount, 10);
    EXPECT_EQ(again.data, static_cast<void*>(second));
    EXPECT_EQ(again.transferFlag, lid);
    EXPECT_EQ(e->callerOut, static_cast<void*>(first));
    EXPECT_EQ(l->callerOut, static_cast<void*>(second));

    // A request already in the new shape, and one of another address, are
    // not relinked.
    double whole[20] = {};
    DTYPE direct = descriptor(whole, 20, FMT_DOUBLE);
    const int plainLink = attach("DEV1", "VALUE", &direct);
    ASSERT_GT(plainLink, 0);
    EXPECT_EQ(linkEntry(plainLink)->relinkEntry, nullptr);
    EXPECT_EQ(linkEntry(plainLink)->dataOut, static_cast<void*>(whole));
    float other[10] = {};
    DTYPE elsewhere = descriptor(other, 10, FMT_FLOAT);
    const int otherLink = attach("DEV2", "VALUE", &elsewhere);
    ASSERT_GT(otherLink, 0);
    EXPECT_EQ(linkEntry(otherLink)->relinkEntry, nullptr);
    EXPECT_EQ(linkEntry(otherLink)->formatOut, FMT_FLOAT);
}

TEST_F(Relink, LaterAttachOfAStructureFieldSharesTheWholeStructure)
{
    ASSERT_EQ(AddFieldToStruct("RLPT", 0, 1, FMT_FLOAT, "X"), 0);
    ASSERT_EQ(AddFieldToStruct("RLPT", 4, 1, FMT_FLOAT, "Y"), 0);
    ASSERT_EQ(SealTaggedStruct("RLPT", 8, 1), 0);
    float x = 0;
    DTYPE out = descriptor(&x, 1, FMT_FLOAT);
    const int lid = attach("DEV1", "POINT.X", &out);
    ASSERT_GT(lid, 0);
    ASSERT_EQ(appendReLnkLst(linkEntry(lid), "RLPT", FMT_STRUCT, 1, 167), 0);
    ASSERT_EQ(reAttachLink(lid, 1), 0);

    float again = 0;
    DTYPE second = descriptor(&again, 1, FMT_FLOAT);
    const int later = attach("DEV1", "POINT.X", &second);
    ASSERT_GT(later, 0);
    ConTblEntry* l = linkEntry(later);
    EXPECT_EQ(l->parentLink, lid);
    EXPECT_STREQ(l->prpName, "POINT");
    EXPECT_EQ(l->formatOut, FMT_STRUCT);
    EXPECT_STREQ(l->strTagOut, "RLPT");
    EXPECT_STREQ(l->linkName, "/TEST/SINK/DEV1[POINT.X]");
    EXPECT_EQ(linkEntry(lid)->callerOut, static_cast<void*>(&x));
    EXPECT_EQ(l->callerOut, static_cast<void*>(&again));
}

TEST_F(Relink, InputOfAUseOnErrorLinkIsItsErrorValue)
{
    int32_t values[4] = {};
    DTYPE out = descriptor(values, 4, FMT_INT32);
    int32_t fallback = -7;
    DTYPE in = descriptor(&fallback, 1, FMT_INT32);
    const int lid = _attachLink("/TEST/SINK/DEV1", "VALUE", &out, &in, 1, 1000, plain, kModeTimer | kModeUseOnError,
                                kNoCallbackId, nullptr, -1);
    ASSERT_GT(lid, 0);
    ConTblEntry* e = linkEntry(lid);
    EXPECT_EQ(e->stampFlags & 1, 1);
    int32_t stored = 0;
    std::memcpy(&stored, e->errorValue, 4);
    EXPECT_EQ(stored, -7);
    for (size_t i = 4; i < sizeof e->errorValue; ++i) EXPECT_EQ(e->errorValue[i], 0) << i;
    // After repeated time-outs every output element is the error value.
    e->nonexistCount = 2;
    deliver(lid, 45);
    for (const int32_t v : values) EXPECT_EQ(v, -7);

    // Without the flag the input is no error value.
    int32_t plainValues[4] = {};
    DTYPE plainOut = descriptor(plainValues, 4, FMT_INT32);
    const int other = _attachLink("/TEST/SINK/DEV2", "VALUE", &plainOut, &in, 1, 1000, plain, kModeTimer,
                                  kNoCallbackId, nullptr, -1);
    ASSERT_GT(other, 0);
    EXPECT_EQ(linkEntry(other)->stampFlags & 1, 0);
}

TEST_F(Relink, SecondRelinkOfALinkKeepsItsCallersCallback)
{
    const int lid = attachInts("DEV3", "VALUE", 4, 31);
    ConTblEntry* e = linkEntry(lid);
    ASSERT_EQ(appendReLnkLst(e, "", FMT_INT32, 8, 179), 0);
    const ReLnkEntry* first = e->relinkEntry;
    ASSERT_EQ(reAttachLink(lid, 0), 0);
    ASSERT_EQ(appendReLnkLst(e, "", FMT_INT16, 2, 179), 0);
    ASSERT_NE(e->relinkEntry, first);
    EXPECT_EQ(gReLnkTblSize.load(), 2);
    deliver(lid, 0);
    ASSERT_EQ(gDelivered.size(), 1u);
    EXPECT_EQ(gDelivered[0].id, 31);
}

TEST_F(Relink, ReferenceCallbackIsSavedWithItsReference)
{
    int32_t value = 0;
    int reference = 0;
    DTYPE out = descriptor(&value, 1, FMT_INT32);
    const int lid = attach("DEV2", "VALUE", &out, 5,
                           asLinkCallback(withReference), &reference);
    ASSERT_GT(lid, 0);
    ConTblEntry* e = linkEntry(lid);
    ASSERT_EQ(appendReLnkLst(e, "", FMT_INT16, 2, 179), 0);
    EXPECT_EQ(e->refForm, 0);
    deliver(lid, 0x4000 + 182);
    ASSERT_EQ(gDelivered.size(), 1u);
    EXPECT_EQ(gDelivered[0].id, 5);
    EXPECT_EQ(gDelivered[0].code, 0x4000 + 182);
    EXPECT_EQ(gDelivered[0].reference, &reference);
}

TEST_F(Relink, StructureFieldBecomesTheWholeStructure)
{
    ASSERT_EQ(AddFieldToStruct("RLXY", 0, 1, FMT_FLOAT, "X"), 0);
    ASSERT_EQ(AddFieldToStruct("RLXY", 4, 2, FMT_FLOAT, "Y"), 0);
    ASSERT_EQ(SealTaggedStruct("RLXY", 12, 1), 0);
    struct Case {
        const char* property;
        uint32_t sizeOut; // three X values fill three records; Y's array asks for one
        int code;
    };
    const Case cases[] = {{"POSITION.X", 36, 0}, {"POSITION.Y", 12, 0}, {"POSITION.Z", 3, 136}};
    int device = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        float caller[3] = {};
        DTYPE out = descriptor(caller, 3, FMT_FLOAT);
        const int lid = attach(("DEV" + std::to_string(++device)).c_str(), c.property, &out);
        ASSERT_GT(lid, 0);
        ConTblEntry* e = linkEntry(lid);
        ASSERT_EQ(appendReLnkLst(e, "RLXY", FMT_STRUCT, 3, 167), 0);
        ASSERT_EQ(reAttachLink(lid, 1), c.code);
        EXPECT_EQ(e->sizeOut, c.sizeOut);
        if (c.code != 0) {
            EXPECT_STREQ(e->prpName, c.property);
            EXPECT_EQ(e->dataOut, static_cast<void*>(caller));
            continue;
        }
        EXPECT_STREQ(e->prpName, "POSITION");
        EXPECT_EQ(e->formatOut, FMT_STRUCT);
        EXPECT_STREQ(e->strTagOut, "RLXY");
        EXPECT_GE(e->outBufferSize, c.sizeOut);
        EXPECT_EQ(e->callerOut, static_cast<void*>(caller));
        EXPECT_STREQ(e->relinkEntry->field, c.property + 9);
    }
}

TEST_F(Relink, BitfieldMemberOutputIsEnteredAtAttach)
{
    ASSERT_EQ(OpenBitField("/TEST/SINK", "RLSTS", FMT_BITFIELD16), 0);
    ASSERT_EQ(AddFieldToBitField("/TEST/SINK", "RLSTS", 0x4, "READY"), 0);
    uint16_t status = 0;
    DTYPE out = descriptor(&status, 1, FMT_BITFIELD16);
    std::strcpy(out.tag, "RLSTS");

    // A property that names no member is an ordinary link.
    const int whole = attach("DEV1", "STATUS", &out);
    ASSERT_GT(whole, 0);
    EXPECT_EQ(linkEntry(whole)->relinkEntry, nullptr);
    EXPECT_EQ(linkEntry(whole)->callback, plain);

    const int lid = attach("DEV2", "STATUS.READY", &out);
    ASSERT_GT(lid, 0);
    ConTblEntry* e = linkEntry(lid);
    ASSERT_NE(e->relinkEntry, nullptr);
    EXPECT_EQ(e->relinkEntry->kind, 157);
    EXPECT_STREQ(e->relinkEntry->field, "READY");
    EXPECT_EQ(e->callerOut, static_cast<void*>(&status));
    EXPECT_NE(e->dataOut, static_cast<void*>(&status));
    EXPECT_EQ(e->callback, _relinkXrefCb);
    EXPECT_STREQ(e->prpName, "STATUS.READY");

    ASSERT_EQ(reAttachLink(lid, 0), 0);
    EXPECT_STREQ(e->prpName, "STATUS");
    EXPECT_EQ(e->formatOut, FMT_BITFIELD16);
    EXPECT_EQ(e->outBufferSize, 2u);
    EXPECT_NE(e->dataOut, static_cast<void*>(&status));

    // The member may also end the device name.
    const int byDevice = attach("DEV3.READY", "STATUS", &out);
    ASSERT_GT(byDevice, 0);
    ASSERT_EQ(appendReLnkLst(linkEntry(byDevice), "RLSTS", FMT_BITFIELD16, 1, 157), 0);
    EXPECT_STREQ(linkEntry(byDevice)->relinkEntry->field, "READY");
    ASSERT_EQ(reAttachLink(byDevice, 0), 0);
    EXPECT_STREQ(linkEntry(byDevice)->devName, "DEV3");

    // Refusals: a bitfield that is not known, a member it lacks.
    int16_t plainStatus = 0;
    DTYPE plainOut = descriptor(&plainStatus, 1, FMT_INT16);
    const int unknown = attach("DEV4", "STATUS.READY", &plainOut);
    ASSERT_EQ(appendReLnkLst(linkEntry(unknown), "RLNONE", FMT_BITFIELD16, 1, 157), 0);
    EXPECT_EQ(reAttachLink(unknown, 0), 66);
    const int lacking = attach("DEV5", "STATUS.BUSY", &out);
    ASSERT_EQ(appendReLnkLst(linkEntry(lacking), "RLSTS", FMT_BITFIELD16, 1, 157), 0);
    EXPECT_EQ(reAttachLink(lacking, 0), 136);
}

TEST_F(Relink, RefusalsOfRecordAndStructure)
{
    const int la = attachInts("DEV1", "VALUE.X");
    const int lb = attachInts("DEV2");
    ASSERT_EQ(appendReLnkLst(linkEntry(la), "RLNOSTRUCT", FMT_STRUCT, 1, 167), 0);
    EXPECT_EQ(reAttachLink(lb, 0), 58);   // no record of its own
    EXPECT_EQ(reAttachLink(9999, 0), 58);
    EXPECT_EQ(reAttachLink(la, 1), 62);   // the structure is not known
}

TEST_F(Relink, ParentFromTheRelinkTable)
{
    // A relinked link (its saved callback names it) serves a link of the
    // same names, output shape and input as its parent.
    const int parent = attachInts("DEV2", "VALUE", 4);
    ASSERT_EQ(appendReLnkLst(linkEntry(parent), "", FMT_INT32, 1, 179), 0);
    const int lid = attachInts("DEV3", "VALUE", 4);
    ConTblEntry* e = linkEntry(lid);
    EXPECT_EQ(getReLnkParent(e), nullptr);   // another device
    std::memcpy(e->devName, "DEV2", 5);
    EXPECT_EQ(getReLnkParent(e), linkEntry(parent));
    e->sizeOut = 2;
    EXPECT_EQ(getReLnkParent(e), nullptr);
    e->sizeOut = 4;
    linkEntry(parent)->parentLink = lid;   // a dependent serves no one
    EXPECT_EQ(getReLnkParent(e), nullptr);
    linkEntry(parent)->parentLink = 0;

    // Re-attached, the link depends on that parent.
    std::memcpy(e->devName, "DEV3", 5);
    ASSERT_EQ(appendReLnkLst(e, "", FMT_INT32, 2, 179), 0);
    std::memcpy(e->devName, "DEV2", 5);
    linkEntry(parent)->sizeOut = 2;
    ASSERT_EQ(reAttachLink(lid, 0), 0);
    EXPECT_EQ(e->parentLink, parent);
    ASSERT_NE(linkEntry(parent)->dependents, nullptr);
    EXPECT_EQ(linkEntry(parent)->dependents.load()->linkId, lid);
}

TEST_F(Relink, LongDeviceNamesServeAsParentOnlyWhenTheirRestsAgree)
{
    // Long device names share their first part (and so their key); the
    // rest tells them apart, whatever its case.
    const std::string head(63, 'L');
    const int parent = attachInts((head + "RESTA").c_str(), "VALUE", 4);
    const int same = attachInts((head + "resta").c_str(), "VALUE", 4);
    const int other = attachInts((head + "RESTB").c_str(), "VALUE", 4);
    const int longer = attachInts((head + "RESTAXY").c_str(), "VALUE", 4);
    ASSERT_GT(parent, 0);
    ASSERT_EQ(appendReLnkLst(linkEntry(parent), "", FMT_INT32, 1, 179), 0);
    EXPECT_EQ(getReLnkParent(linkEntry(same)), linkEntry(parent));
    for (const int lid : {other, longer}) {
        ASSERT_GT(lid, 0);
        EXPECT_EQ(getReLnkParent(linkEntry(lid)), nullptr) << linkEntry(lid)->devNameExt;
    }
}

TEST_F(Relink, InputsWithAHeaderServeAsParentOnlyWhenWhollyEqual)
{
    // A spectrum input is its header and then its values: two requests
    // whose inputs differ only in the values are not the same request.
    auto attachWithSpectrum = [this](int32_t last) {
        std::vector<unsigned char> input(static_cast<size_t>(GetFormatHeaderSize(FMT_SPECTRUM)) + 2 * 4, 0);
        std::memcpy(input.data() + input.size() - 4, &last, 4);
        DTYPE in = descriptor(input.data(), 2, FMT_SPECTRUM);
        buffers_.push_back(std::make_unique<int32_t[]>(4));
        DTYPE out = descriptor(buffers_.back().get(), 4, FMT_INT32);
        return _attachLink("/TEST/SINK/DEV1", "VALUE", &out, &in, 1, 1000, plain, kModeTimer, kNoCallbackId,
                           nullptr, -1);
    };
    const int parent = attachWithSpectrum(1);
    const int other = attachWithSpectrum(2);
    ASSERT_GT(parent, 0);
    ASSERT_GT(other, 0);
    ASSERT_NE(parent, other);
    ASSERT_EQ(appendReLnkLst(linkEntry(parent), "", FMT_INT32, 1, 179), 0);
    EXPECT_EQ(getReLnkParent(linkEntry(other)), nullptr);
}

TEST_F(Relink, LaterLinkSavesItsCallbackInTheRecord)
{
    const int first = attachInts("DEV1");
    ReLnkEntry* r = nullptr;
    ASSERT_EQ(appendReLnkLst(linkEntry(first), "", FMT_INT16, 2, 179), 0);
    r = linkEntry(first)->relinkEntry;
    const int later = attachInts("DEV2", "VALUE", 1, 9);
    ConTblEntry* e = linkEntry(later);
    e->relinkEntry = r;
    enterRelinkedLink(e, nullptr);
    EXPECT_EQ(e->callback, _relinkXrefCb);
    EXPECT_EQ(e->cbId, later);
    const ReLnkCallback* saved = r->callbacks.load();
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->linkId.load(), later);
    EXPECT_EQ(saved->cbId, 9);
    EXPECT_EQ(saved->callback, plain);
    // Already relinked: nothing more is saved. An equal callback of another
    // link takes the saved record over.
    EXPECT_FALSE(appendReLnkCb(e));
    const int third = attachInts("DEV3", "VALUE", 1, 9);
    ConTblEntry* t = linkEntry(third);
    t->relinkEntry = r;
    EXPECT_TRUE(appendReLnkCb(t));
    EXPECT_EQ(r->callbacks.load(), saved);
    EXPECT_EQ(saved->linkId.load(), third);
}

TEST_F(Relink, ErrorValueFillsTheOutputAfterRepeatedTimeouts)
{
    struct Case {
        int timeouts;
        uint32_t bufferBytes; // of the 8 INT32 values
        int filled;
    };
    for (const Case& c : {Case{2, 32, 8}, Case{1, 32, 0}, Case{2, 12, 3}}) {
        SCOPED_TRACE(c.timeouts * 100 + static_cast<int>(c.bufferBytes));
        int32_t values[8] = {};
        DTYPE out = descriptor(values, 8, FMT_INT32);
        const int lid = attach("DEV1", "VALUE", &out);
        ConTblEntry* e = linkEntry(lid);
        e->nonexistCount = static_cast<int16_t>(c.timeouts);
        e->outBufferSize = c.bufferBytes;
        const int32_t error = -1;
        applyErrorValue(e, &error);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(values[i], i < c.filled ? -1 : 0) << i;
        _closeLink(lid);
    }
}

TEST_F(Relink, DependentLeavesItsParent)
{
    const int parent = attachInts("DEV1");
    const int dependent = attachInts("DEV1");
    ASSERT_EQ(linkEntry(dependent)->parentLink, parent);
    removeDependentLink(dependent);
    EXPECT_EQ(linkEntry(dependent)->parentLink, 0);
    EXPECT_EQ(linkEntry(dependent)->mode.load(), 0);
    EXPECT_EQ(linkEntry(parent)->dependents, nullptr);
    EXPECT_NE(linkEntry(parent)->mode.load(), 0);
}

TEST_F(Relink, BitfieldMembersInEachWidth)
{
    ASSERT_EQ(OpenBitField("/TEST/SINK", "RL8", FMT_BITFIELD8), 0);
    ASSERT_EQ(AddFieldToBitField("/TEST/SINK", "RL8", 0x30, "MID"), 0);
    ASSERT_EQ(OpenBitField("/TEST/SINK", "RL16", FMT_BITFIELD16), 0);
    ASSERT_EQ(AddFieldToBitField("/TEST/SINK", "RL16", 0x0f0, "MID"), 0);
    ASSERT_EQ(OpenBitField("/TEST/SINK", "RL32", FMT_BITFIELD32), 0);
    ASSERT_EQ(AddFieldToBitField("/TEST/SINK", "RL32", 0xff0000, "MID"), 0);
    struct Case {
        int caller;      // the caller's integer format
        int bitfield;
        const char* tag;
        const char* member;
        uint32_t in[2];
        uint32_t out[2];
    };
    const Case cases[] = {
        {FMT_BYTE, FMT_BITFIELD8, "RL8", "MID", {0x35, 0x0f}, {3, 0}},
        {FMT_INT16, FMT_BITFIELD16, "RL16", "MID", {0x0ab0, 0x0050}, {0x0b, 0x05}},
        {FMT_INT32, FMT_BITFIELD32, "RL32", "MID", {0x12345678, 0x00ff0000}, {0x34, 0xff}},
        {FMT_BYTE, FMT_BITFIELD8, "RL8", "NOPE", {0x35, 0}, {120, 120}},
        {FMT_INT16, FMT_BITFIELD16, "RL16", "NOPE", {1, 2}, {65400, 65400}},
        {FMT_INT32, FMT_BITFIELD32, "RL32", "NOPE", {1, 2}, {0xffffff78u, 0xffffff78u}},
        {FMT_BYTE, FMT_BITFIELD8, "RLNONE", "MID", {1, 2}, {194, 194}},
        {FMT_INT16, FMT_BITFIELD16, "RLNONE", "MID", {1, 2}, {65474, 65474}},
        {FMT_INT32, FMT_BITFIELD32, "RLNONE", "MID", {1, 2}, {0xffffffc2u, 0xffffffc2u}},
    };
    int device = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + "." + c.member);
        const int width = GetFormatSize(c.caller);
        unsigned char buffer[8] = {};
        DTYPE out = descriptor(buffer, 2, c.caller);
        const int cbId = 40 + ++device;
        const int lid = attach(("DEV" + std::to_string(device)).c_str(), (std::string("STATUS.") + c.member).c_str(),
                               &out, cbId);
        ASSERT_GT(lid, 0);
        ConTblEntry* e = linkEntry(lid);
        kosp::detail::copy_fixed(e->strTagOut, sizeof e->strTagOut, c.tag);
        ASSERT_EQ(appendReLnkLst(e, c.tag, c.bitfield, 2, 157), 0);
        // The whole values arrive in the link's buffer, as after its
        // re-attach; the caller's takes the members.
        unsigned char whole[8] = {};
        for (int i = 0; i < 2; ++i) std::memcpy(whole + i * width, &c.in[i], static_cast<size_t>(width));
        e->dataOut = whole;
        e->callerOut = buffer;
        e->numValues = 2;
        gDelivered.clear();
        // Told twice of the same arrival (a dependent and its parent): the
        // members are cut out of the same values again.
        for (int told = 0; told < 2; ++told) {
            deliver(lid, 0);
            for (int i = 0; i < 2; ++i) {
                uint32_t got = 0, kept = 0;
                std::memcpy(&got, buffer + i * width, static_cast<size_t>(width));
                std::memcpy(&kept, whole + i * width, static_cast<size_t>(width));
                EXPECT_EQ(got, c.out[i]) << i;
                EXPECT_EQ(kept, c.in[i]) << i;
            }
        }
        ASSERT_EQ(gDelivered.size(), 2u);
        EXPECT_EQ(gDelivered[0].id, cbId);
        // A delivery of another size is not mapped and not told.
        e->numValues = 1;
        deliver(lid, 0);
        EXPECT_EQ(gDelivered.size(), 2u);
        e->dataOut = buffer;
    }
}

TEST_F(Relink, StructureFieldIsCutOutOfWhatArrived)
{
    ASSERT_EQ(AddFieldToStruct("RLPOS", 0, 1, FMT_FLOAT, "X"), 0);
    ASSERT_EQ(AddFieldToStruct("RLPOS", 4, 1, FMT_FLOAT, "Y"), 0);
    ASSERT_EQ(SealTaggedStruct("RLPOS", 8, 1), 0);
    struct Case {
        int received;       // structures that arrived
        float expected[3];  // the caller's values after the delivery
    };
    for (const Case& c : {Case{3, {1.5f, 3.5f, 5.5f}}, Case{2, {1.5f, 3.5f, -1.0f}}, Case{0, {-1.0f, -1.0f, -1.0f}}}) {
        SCOPED_TRACE(c.received);
        float caller[3] = {-1.0f, -1.0f, -1.0f};
        DTYPE out = descriptor(caller, 3, FMT_FLOAT);
        const int lid = attach(("POS" + std::to_string(c.received)).c_str(), "POSITION.Y", &out, 60);
        ASSERT_GT(lid, 0);
        ConTblEntry* e = linkEntry(lid);
        ASSERT_EQ(appendReLnkLst(e, "RLPOS", FMT_STRUCT, 3, 167), 0);
        ASSERT_EQ(reAttachLink(lid, 1), 0);
        ASSERT_GE(e->outBufferSize, 24u);
        auto* records = static_cast<float*>(e->dataOut);
        for (int i = 0; i < 6; ++i) records[i] = 0.5f + static_cast<float>(i);
        e->numValues = c.received;
        gDelivered.clear();
        deliver(lid, 0);
        for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(caller[i], c.expected[i]) << i;
        // Told in the caller's shape: its three floats, not the structures.
        EXPECT_EQ(GetCompletionDataSize(lid), 3);
        EXPECT_EQ(GetCompletionDataType(lid), FMT_FLOAT);
        ASSERT_EQ(gDelivered.size(), 1u);
        EXPECT_EQ(gDelivered[0].id, 60);
    }
}

// A field that is an array is delivered whole, from the one structure
// that holds it, not as its first element of each structure.
TEST_F(Relink, AnArrayFieldIsDeliveredFromOneStructure)
{
    ASSERT_EQ(AddFieldToStruct("RLARR", 0, 1, FMT_INT32, "N"), 0);
    ASSERT_EQ(AddFieldToStruct("RLARR", 4, 3, FMT_FLOAT, "V"), 0);
    ASSERT_EQ(SealTaggedStruct("RLARR", 16, 1), 0);
    float caller[3] = {-1.0f, -1.0f, -1.0f};
    DTYPE out = descriptor(caller, 3, FMT_FLOAT);
    const int lid = attach("ARR", "VECTOR.V", &out, 61);
    ASSERT_GT(lid, 0);
    ConTblEntry* e = linkEntry(lid);
    ASSERT_EQ(appendReLnkLst(e, "RLARR", FMT_STRUCT, 3, 167), 0);
    ASSERT_EQ(reAttachLink(lid, 1), 0);
    ASSERT_GE(e->outBufferSize, 16u);
    auto* record = static_cast<char*>(e->dataOut);
    const int32_t n = 3;
    const float v[3] = {1.5f, 2.5f, 3.5f};
    std::memcpy(record, &n, 4);
    std::memcpy(record + 4, v, sizeof v);
    e->numValues = 1;
    deliver(lid, 0);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(caller[i], v[i]) << i;
}

TEST_F(Relink, StringCallerOfAFieldReceivesItsTexts)
{
    // The field's texts are stored for a STRING caller, one per structure
    // received, and its callback comes with each delivery.
    ASSERT_EQ(AddFieldToStruct("RLTEXT", 0, 32, FMT_CHAR, "NAMES"), 0);
    ASSERT_EQ(SealTaggedStruct("RLTEXT", 32, 1), 0);
    char* caller[3] = {};
    DTYPE out = descriptor(caller, 3, FMT_STRING);
    const int lid = attach("TEXT", "LABELS.NAMES", &out, 61);
    ASSERT_GT(lid, 0);
    ConTblEntry* e = linkEntry(lid);
    ASSERT_EQ(appendReLnkLst(e, "RLTEXT", FMT_STRUCT, static_cast<int>(e->sizeOut), 167), 0);
    ASSERT_EQ(reAttachLink(lid, 1), 0);
    ASSERT_GE(e->outBufferSize, 32u);
    std::memset(e->dataOut, 0, 32);
    std::memcpy(e->dataOut, "abc\0de", 7);
    e->numValues = 1;
    gDelivered.clear();
    deliver(lid, 0);
    ASSERT_NE(caller[0], nullptr);
    EXPECT_STREQ(caller[0], "abc");
    EXPECT_EQ(caller[1], nullptr);
    EXPECT_EQ(caller[2], nullptr);
    ASSERT_EQ(gDelivered.size(), 1u);
    EXPECT_EQ(gDelivered[0].id, 61);
    // An empty field stores nothing.
    caller[0] = nullptr;
    std::memset(e->dataOut, 0, 32);
    deliver(lid, 0);
    EXPECT_EQ(caller[0], nullptr);
    EXPECT_EQ(gDelivered.size(), 2u);
}

// The table's lock held by another thread while it lives: a close or an
// attach meanwhile cannot get it.
class TableHeld {
public:
    TableHeld()
        : holder_([this] {
              const bool taken = WaitForMutex(hLinkTblMutex, -1) == 0;
              held_.set_value();
              done_.get_future().wait();
              if (taken) ReleaseSystemMutex(hLinkTblMutex);
          })
    {
        held_.get_future().wait();
    }
    ~TableHeld()
    {
        done_.set_value();
        holder_.join();
    }

private:
    std::promise<void> held_, done_;
    std::thread holder_;
};

// A buffer the relink record got from a caller is the caller's again once
// its link is closed, its call has returned or its attach failed: the caller
// may free it, and the next caller of the request gets the deliveries in its
// own (ASan tells a write into the freed one).
TEST_F(Relink, TheRecordKeepsNoBufferOfACallerDone)
{
    const auto relinked = [&](DTYPE* out) {
        const int lid = attach("DEV1", "VALUE", out);
        EXPECT_GT(lid, 0);
        if (lid > 0 && linkEntry(lid)->relinkEntry == nullptr) {
            EXPECT_EQ(appendReLnkLst(linkEntry(lid), "", FMT_DOUBLE, 20, 179), 0);
            EXPECT_EQ(reAttachLink(lid, 0), 0);
        }
        return lid;
    };
    // The link's caller closes it while the server's new shape is on its
    // way: the link neither lends the buffer nor takes its callback again.
    const auto closedBeforeItsShape = [&](int transportBits) {
        return [&, transportBits](DTYPE* out) {
            const int lid = attach("DEV1", "VALUE", out);
            ASSERT_GT(lid, 0);
            ConTblEntry* e = linkEntry(lid);
            e->mode.store(static_cast<uint16_t>(e->mode.load() | transportBits));
            ASSERT_EQ(CloseLink(lid), 0);
            EXPECT_EQ(appendReLnkLst(e, "", FMT_DOUBLE, 20, 179), 0);
            EXPECT_EQ(e->callback, nullptr);
            EXPECT_EQ(reAttachLink(lid, 0), 58);
        };
    };
    struct Case {
        const char* name;
        bool recordFirst;
        std::function<void(DTYPE*)> lendAndLeave;
    };
    const Case cases[] = {
        {"closed link", false,
         [&](DTYPE* out) {
             const int lid = relinked(out);
             EXPECT_EQ(CloseLink(lid), 0);
         }},
        // The server stays silent: the call times out.
        {"call", true, [](DTYPE* out) { EXPECT_NE(ExecLinkEx("/TEST/SINK/DEV1", "VALUE", out, nullptr, 1, 100), 0); }},
        {"attach refused while the table is held", true,
         [&](DTYPE* out) {
             const TableHeld held;
             EXPECT_EQ(attach("DEV1", "VALUE", out), -85);
         }},
        {"closed while the table is held", false,
         [&](DTYPE* out) {
             const int lid = relinked(out);
             const TableHeld held;
             EXPECT_EQ(CloseLink(lid), 132);
         }},
        {"closed before its new shape arrived", false, closedBeforeItsShape(0)},
        // A closed link keeps its transport's bits.
        {"closed on a multicast group before its new shape arrived", false, closedBeforeItsShape(kModeNetwork)},
        {"closed while another link read on", false,
         [&](DTYPE* out) {
             const int lid = relinked(out);
             float theirs[10] = {};
             DTYPE other = descriptor(theirs, 10, FMT_FLOAT);
             const int reader = attach("DEV1", "VALUE", &other, 13);
             ASSERT_GT(reader, 0);
             EXPECT_EQ(CloseLink(lid), 0);
             EXPECT_EQ(CloseLink(reader), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloseClients(1);
        if (c.recordFirst) recordWithoutBuffer();
        auto* lent = new float[10]{};
        DTYPE out = descriptor(lent, 10, FMT_FLOAT);
        c.lendAndLeave(&out);
        delete[] lent;
        float mine[10] = {};
        DTYPE again = descriptor(mine, 10, FMT_FLOAT);
        const int later = attach("DEV1", "VALUE", &again);
        ASSERT_GT(later, 0);
        ConTblEntry* l = linkEntry(later);
        ASSERT_EQ(l->formatOut, FMT_DOUBLE);
        auto* received = static_cast<double*>(l->dataOut);
        for (int i = 0; i < 20; ++i) received[i] = 0.5 + i;
        deliver(later, 0);
        EXPECT_FLOAT_EQ(mine[3], 3.5f);
        ASSERT_EQ(CloseLink(later), 0);
    }
}

// A record made for ten floats is found by the server's size, twenty: a
// caller asking twenty bytes is mapped in its own shape, never in the
// record's ten floats (ASan tells a write past its end); values are not
// converted into bytes, so its buffer stays as it was.
TEST_F(Relink, ACallerOfAnotherShapeIsMappedInItsOwn)
{
    recordWithoutBuffer();
    auto small = std::make_unique<uint8_t[]>(20);
    DTYPE bytes = descriptor(small.get(), 20, FMT_BYTE);
    const int later = attach("DEV1", "VALUE", &bytes);
    ASSERT_GT(later, 0);
    ConTblEntry* l = linkEntry(later);
    ASSERT_EQ(l->formatOut, FMT_DOUBLE);
    EXPECT_EQ(l->callerOut, small.get());
    EXPECT_EQ(l->callerFormat, FMT_BYTE);
    EXPECT_EQ(l->callerSize, 20);
    auto* received = static_cast<double*>(l->dataOut);
    for (int i = 0; i < 20; ++i) received[i] = 0.5 + i;
    deliver(later, 0);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(small[i], 0) << i;
    EXPECT_EQ(CloseLink(later), 0);
}

// The first caller of a relinked request closes while another link of the
// request reads on (here its dependent): that link's deliveries go into its
// own caller's buffer, never into the closed caller's freed one (ASan tells
// a write). A link that closes leaves the other callers' buffers in use.
TEST_F(Relink, LinksOpenOnTheRecordReadOnWhenItsLenderCloses)
{
    auto* lent = new float[10]{};
    DTYPE out = descriptor(lent, 10, FMT_FLOAT);
    const int first = attach("DEV1", "VALUE", &out, 11);
    ASSERT_GT(first, 0);
    ASSERT_EQ(appendReLnkLst(linkEntry(first), "", FMT_DOUBLE, 20, 179), 0);
    ASSERT_EQ(reAttachLink(first, 0), 0);
    std::vector<std::unique_ptr<float[]>> theirs;
    const auto attachOther = [&](int cbId) {
        theirs.push_back(std::make_unique<float[]>(10));
        DTYPE again = descriptor(theirs.back().get(), 10, FMT_FLOAT);
        return attach("DEV1", "VALUE", &again, cbId);
    };
    const auto deliverValues = [](int lid, double base) {
        ConTblEntry* l = linkEntry(lid);
        ASSERT_EQ(l->formatOut, FMT_DOUBLE);
        auto* received = static_cast<double*>(l->dataOut);
        for (int i = 0; i < 20; ++i) received[i] = base + i;
        deliver(lid, 0);
    };
    const int passer = attachOther(12);
    ASSERT_GT(passer, 0);
    ASSERT_EQ(linkEntry(passer)->relinkEntry, linkEntry(first)->relinkEntry);
    ASSERT_EQ(CloseLink(passer), 0);
    deliverValues(first, 0.5);
    EXPECT_FLOAT_EQ(lent[3], 3.5f) << "the lender's caller reads on";

    const int reader = attachOther(13);
    ASSERT_GT(reader, 0);
    ASSERT_EQ(CloseLink(first), 0);
    delete[] lent;
    deliverValues(reader, 10.5);
    DTYPE seen{};
    ASSERT_EQ(GetDataFromLinkId(reader, &seen, nullptr), 0);
    ASSERT_EQ(seen.data, static_cast<void*>(theirs.back().get()));
    EXPECT_FLOAT_EQ(theirs.back()[3], 13.5f);
    EXPECT_EQ(CloseLink(reader), 0);
}

} // namespace
