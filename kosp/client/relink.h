#pragma once
// Relinking: a link whose output the server delivers in another shape than
// the caller asked for (a bitfield member, a field of a structure, another
// size or format) is re-attached in the server's shape. Its record in the
// relink table keeps the caller's shape, buffer and callbacks, and the
// link's callback becomes _relinkXrefCb, which maps each delivery into the
// caller's shape and calls the caller's callback.
#include "kosp/client/link_table.h"

struct DTYPE;

// The callback of every relinked link (its callback id is its link id):
// maps each delivery into the caller's shape by the record's kind and calls
// the caller's saved callback.
void _relinkXrefCb(int lid, int code);

// Kind 179: the delivery in the server's size and format is copied or
// converted into the caller's buffer (at most the caller's size); then the
// saved callback of the link gets its callback id and the link's status.
int mapAndCallbackData(ConTblEntry* link, int code);
// Kind 167: the caller's field is cut out of each received structure (only
// from bytes that arrived) into the caller's buffer and format.
void mapAndCallbackStructField(ConTblEntry* link);
// Kind 157: each received element becomes the caller's member of the
// bitfield ((element & mask) >> shift); -62 no definition, -20 no member
// name, -136 the member is not defined, each in the element's width.
void mapAndCallbackBitfield(ConTblEntry* link);
// Maps what the relinked link holds into its caller's buffer, without its
// callback: the last step of a call whose answer reached the link but not
// the buffer. The link's own buffer keeps what arrived, so it maps the same
// values as the delivery did.
void mapIntoCallersBuffer(ConTblEntry* link);

// The shape of a relinked link's caller's buffer: the caller's own for a
// link relinked to another size or format, else the record's caller shape
// (a link without a record: its format and count of values).
int callersFormat(const ConTblEntry* link);
int callersSize(const ConTblEntry* link);

// Saves the callback of a link attached while its relink record exists
// (an equal saved callback takes the link's id); true when saved.
bool appendReLnkCb(ConTblEntry* link);
// The callback to give a link being attached that has a relink record:
// its own callback is saved in the record first (with the link's callback
// id, user data and reference form) and it gets _relinkXrefCb, so that no
// delivery reaches the caller unmapped. Any other link keeps callback.
LinkCallback relinkedCallback(ConTblEntry* link, LinkCallback callback);
// The record of the address that serves a request of size and format, or
// null (a size-and-format record already in that shape is passed over).
ReLnkEntry* getReLnkLstItem(const char* context, const char* server, const char* device, const char* property,
                            int size, int format);
// A relinked link of the same request (names, output shape and input)
// that is no dependent itself: the parent for the given link, or null.
ConTblEntry* getReLnkParent(const ConTblEntry* link);
// One console line per record.
void dumpRelinkTable();
// Empties the table; closed links lose their records, open ones keep
// theirs and map on.
void flushReLnkLst();

// Enters link into the relink table as kind (157, 167 or 179) with the
// server's tag, format and size: the link's key, its present format and
// size as the caller's, and its callback as the first saved callback. 0
// (also when an equal record exists: nothing is entered then), 20 without a
// link, 60 out of memory.
int appendReLnkLst(ConTblEntry* link, const char* tag, int newFormat, int newSize, int kind);

// Re-attaches a link in the shape its relink record names (asStruct: a
// field of the structure of the record's tag): the link asks the server
// for the whole value and receives it into a buffer of its own, the
// caller's buffer being kept in the record. 0, or 58 no record (or no
// link), 62 the structure is not registered for the link's server, 66 the
// bitfield does not exist, 136 the name is not a field or member of it, 2
// a format of no size, 51 out of memory, 132 the link table is busy.
int reAttachLink(int linkId, int asStruct);

// Whether an attach asks for one member of a bitfield property: dout is a
// tagged bitfield and the property ends in "." and a member of it. The
// bitfield's layout is fetched from the server first when it is not known.
bool isBitfieldMemberOutput(const char* context, const char* server, const char* device, const char* property,
                            const DTYPE* dout);

// Applies the relink table to the output descriptor of an attach request
// for context, server, device and property: the record of the request's key
// whose shape the request asks for (a size-and-format record already in the
// requested shape is passed over). The descriptor takes the record's format
// and tag and loses its buffer: the link receives in one of its own and
// maps into the caller's (lent by lendCallersBuffer once the link is made).
// A structure field or bitfield member cuts property or device (buffers of
// 65 and up to 1025 bytes) to the whole value's name. The record applied,
// also through out, or null.
ReLnkEntry* relinkLink(const char* context, const char* server, char* property, char* device, ReLnkEntry** out,
                       DTYPE* output);

// The caller of a link just made on record r lends the link its buffer
// (caller, the descriptor as the caller gave it), unless it is too small
// for the record's caller shape. Once the link is made: an attach that
// fails lends nothing.
void lendCallersBuffer(ConTblEntry* link, ReLnkEntry* r, const DTYPE* caller);

// A closed link, or one whose call has ended, lets go of its caller's
// buffer: that caller may free it. Under the data lock.
void forgetClosedCallersBuffer(ConTblEntry* link);
// forgetClosedCallersBuffer for a link whose attach failed after it was
// made: takes the data lock itself.
void letGoOfCallersBuffer(ConTblEntry* link);

// Completes a new link's relinking: a bitfield member output (or null) is
// entered as kind 157; a link that already has a relink record passes its
// callback into the record and calls _relinkXrefCb.
void enterRelinkedLink(ConTblEntry* link, const DTYPE* bitfieldOutput);

namespace kosp::client::detail {
// Frees the table with every buffer it kept (the client is freed).
void freeReLnkTbl();
// Takes a buffer back from those kept until the client is freed, for an
// owner that frees it itself; false when it was not kept.
bool reclaimOrphan(void* buffer);
}
