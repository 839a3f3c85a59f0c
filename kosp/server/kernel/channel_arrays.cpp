/*
 * Recognises a read of one channel of an array and chooses the code that sends the caller to the
 * whole array. IsMcaElement works out the channel's place, getMcaPrpCc picks the code from the
 * formats the module has registered, and chkMcaHandshake tells whether this caller is to be
 * redirected at all.
 */
#include "kosp/server/kernel/channel_arrays.h"

#include <cstdio>
#include <cstring>

#include "kosp/runtime/formats.h"
#include "kosp/runtime/modes.h"
#include "kosp/runtime/strings.h"
#include "kosp/server/kernel/kernel.h"
#include "kosp/server/kernel/server_settings.h"
#include "kosp/server/model/model.h"

namespace kosp::server {

namespace {
constexpr int kUseChannelArray = 140;
constexpr int kUseElevatedChannelArray = 180;
constexpr int kArrayTypeChannel = 0x10;
} // namespace

// The outputs are written only after the checks have passed, so they are unchanged when the result
// is 0.
int IsMcaElement(const ContractListEntry* c, const PropertyListStruct* record, int* index, int* count, char* name)
{
    if (!gEnforceMcaAccess.load() || c == nullptr || record == nullptr || index == nullptr || count == nullptr)
        return 0;
    if (c->c.sizeOut != 1 || (c->c.access & ACC_WRITE) || record->removed || !(record->arrayType & kArrayTypeChannel))
        return 0;
    // The seventh byte ends a module name that fills all six.
    char eqm[7] = {};
    std::memcpy(eqm, c->c.eqm, 6);
    const int device = GetValidDeviceNumber(eqm, c->c.device, nullptr, 0);
    if (device < 0) return 0;
    const int size = static_cast<int>(record->sizeOut);
    char array[64] = {};
    if (size == 1) {
        // The device's group is the array.
        const ExportListEntry* e = getExportListItem(eqm);
        if (e == nullptr || e->devices == nullptr || device >= e->numDevices) return 0;
        const DeviceGroupInfo* g = e->devices[device].group;
        // A group of 4 accepts index 0 to 3; a group of one is no array.
        if (g == nullptr || g->name[0] == 0 || g->size < 2 || g->index < 0 || g->index >= g->size) return 0;
        *index = g->index;
        *count = g->size;
        std::memcpy(array, g->name, sizeof array);
    } else if (size > 1) {
        // A channel outside the array is no element of it.
        if (device >= size) return 0;
        *index = device;
        *count = size;
        const char* first = getFirstDevice(eqm, record->name);
        // The array is named after its first device, or "#0" when that has no name.
        fillField(array, sizeof array, first != nullptr && first[0] != 0 ? first : "#0");
    } else {
        return 0;
    }
    if (name != nullptr) std::memcpy(name, array, sizeof array);
    return 1;
}

int getMcaPrpCc(const ContractListEntry* c)
{
    // The contract keeps only the low byte of the format; adding 512 restores the full code.
    const int requested = 512 + c->c.formatOut;
    const int elevated = getElevatedMcaFormat(requested);
    // An unchanged format means there is no elevated one to look for.
    if (elevated == requested || c->module == nullptr) return kUseChannelArray;
    const int bucket = propertyBucket(c->c.property);
    for (const PropertyListStruct* p = c->module->properties[bucket]; p != nullptr; p = p->next)
        if (!p->removed && strnicmp(p->name, c->c.property, kNameSize) == 0 && p->formatOut == elevated)
            return kUseElevatedChannelArray;
    return kUseChannelArray;
}

int chkMcaHandshake(int protocolLevel) { return enforceMcaAcquisition.load() || protocolLevel > 5 ? 1 : 0; }

} // namespace kosp::server
