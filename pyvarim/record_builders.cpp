// Builders of the small records (IIII, IFFF, TTII), the spectra and the
// record arrays (A_TDS, A_XY, A_USTR, A_XYZS).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "pyvarim/builder.h"
#include "pyvarim/exceptions.h"
#include "pyvarim/numpy_util.h"
#include "pyvarim/spectrum_rows.h"

using varim::EqAdr;
using varim::EqData;

namespace {

// ------------------------------------------------------------ conversions
//
// Each leaves the interpreter's error pending when the item cannot be
// converted; callers check PyErr_Occurred before going on.

// An integer that 32 bits hold, signed or unsigned (floats refused); a
// wider one is refused, not cut.
int as_int32(PyObject* item)
{
    // The bits pass through 32-bit unsigned on the way to int, so a value in the upper unsigned
    // range keeps its pattern: 4294967295 becomes -1, which is also what a later read builds with
    // "i".
    return static_cast<int>(static_cast<std::uint32_t>(abstract_base_builder::py_integer_bits(item, 32)));
}

float as_float(PyObject* item) { return abstract_base_builder::py_as_float(item); }

// A time: a float cut toward zero, anything else the integer conversion.
long long as_time(PyObject* item)
{
    // The limits are powers of two because a double holds them exactly, while 2^63 - 1 would round
    // up to 2^63.
    if (abstract_base_builder::is_float_like(item))
        return abstract_base_builder::float_as_integer(item, -0x1p63, 0x1p63);
    return abstract_base_builder::py_long_as_long_long(item);
}

// Item i of a sequence converted; false (error pending) when it failed.
template <typename T, typename Convert>
bool item_as(PyObject* sequence, Py_ssize_t i, Convert convert, T* out)
{
    // This returns a new reference, which keeps the item alive during the conversion and has to be
    // released on both outcomes.
    PyObject* item = PySequence_GetItem(sequence, i);
    if (item == nullptr)
        return false;
    *out = convert(item);
    Py_DECREF(item);
    // The converters return a plain number with no failure flag, and -1 or 0 may be genuine, so
    // the pending error alone tells the two apart. No error may be pending on entry, or a good
    // conversion counts as failed. `*out` is written either way and is meaningful only after true.
    return PyErr_Occurred() == nullptr;
}

// Pairs the data with an empty dictionary of extras. Neither object is tested for null here, so a
// failed build reaches result_taking as null. Callers return the result directly and do not
// release `data` afterwards.
PyObject* list_result(const EqData& value, PyObject* data)
{
    return pyvarim::result_taking(value, data, PyDict_New());
}

// ------------------------------------------------------- fixed records

template <typename Record>
Record or_zero(const Record* record)
{
    // A missing record reads as zeros instead of raising: an IIII reply without one gives [0, 0,
    // 0, 0]. The result is a copy, so callers need no null test of their own.
    return record != nullptr ? *record : Record{};
}

// A record of four members from a sequence of exactly four items; `fill`
// converts them in order and stops at the first failure.
template <typename Record, typename Fill>
PyObject* write_record(EqAdr* address, EqData* request, EqData* reply, PyObject* value, Fill fill)
{
    // Must come before `fill`, which fetches items 0 to 3 by fixed index.
    if (!abstract_base_builder::is_array_input_size_valid(value, 4))
        return nullptr;
    // Converted into a local first, so a failure at, say, the third item leaves the request
    // untouched and sends nothing.
    Record r{};
    if (!fill(r))
        return nullptr;
    request->set(r);
    return abstract_base_builder::set(address, request, reply);
}

class iiii_builder final : public abstract_base_builder {
public:
    PyObject* read(const EqData& reply) const override
    {
        const IIII r = or_zero(reply.get_iiii());
        return list_result(reply, Py_BuildValue("[iiii]", r.int1, r.int2, r.int3, r.int4));
    }

    // The unnamed flag is the resizing permission, which has no use for a record of fixed size.
    // The && chain stops at the first failing item, so no further conversion runs with an error
    // pending.
    PyObject* write(EqAdr* address, EqData* request, EqData* reply, PyObject* value, bool) const override
    {
        return write_record<IIII>(address, request, reply, value, [&](IIII& r) {
            return item_as(value, 0, as_int32, &r.int1) && item_as(value, 1, as_int32, &r.int2) &&
                   item_as(value, 2, as_int32, &r.int3) && item_as(value, 3, as_int32, &r.int4);
        });
    }
};

class ifff_builder final : public abstract_base_builder {
public:
    PyObject* read(const EqData& reply) const override
    {
        const IFFF r = or_zero(reply.get_ifff());
        // The format "f" reads a double from the variable arguments; the casts spell out that
        // widening of the float members.
        return list_result(reply, Py_BuildValue("[ifff]", r.int1, static_cast<double>(r.float1),
                                                static_cast<double>(r.float2), static_cast<double>(r.float3)));
    }

    PyObject* write(EqAdr* address, EqData* request, EqData* reply, PyObject* value, bool) const override
    {
        return write_record<IFFF>(address, request, reply, value, [&](IFFF& r) {
            return item_as(value, 0, as_int32, &r.int1) && item_as(value, 1, as_float, &r.float1) &&
                   item_as(value, 2, as_float, &r.float2) && item_as(value, 3, as_float, &r.float3);
        });
    }
};

class ttii_builder final : public abstract_base_builder {
public:
    PyObject* read(const EqData& reply) const override
    {
        const TTII r = or_zero(reply.get_ttii());
        // "L" reads a long long from the variable arguments whatever type the time members have,
        // so the casts keep argument and format in step.
        return list_result(reply, Py_BuildValue("[LLii]", static_cast<long long>(r.time1),
                                                static_cast<long long>(r.time2), r.int1, r.int2));
    }

    PyObject* write(EqAdr* address, EqData* request, EqData* reply, PyObject* value, bool) const override
    {
        return write_record<TTII>(address, request, reply, value, [&](TTII& r) {
            // item_as writes through a long long pointer, so the times land in locals and are then
            // assigned to the members.
            long long time1 = 0, time2 = 0;
            // Times go straight to the integer conversion here, without the cutting of floats that
            // as_time does for A_USTR.
            const bool ok = item_as(value, 0, py_long_as_long_long, &time1) &&
                            item_as(value, 1, py_long_as_long_long, &time2) && item_as(value, 2, as_int32, &r.int1) &&
                            item_as(value, 3, as_int32, &r.int2);
            // Also runs after a failed conversion. That does no harm, because write_record
            // discards the record when `ok` is false.
            r.time1 = time1;
            r.time2 = time2;
            return ok;
        });
    }
};

// Stores every item of a sequence that passes the array check with
// `store(item, i)`, which stops the write (error set) by returning false;
// then sends. The sequence's length is taken anew for every item: an
// item's own code may change it.
template <typename Store>
PyObject* write_items(EqAdr* address, EqData* request, EqData* reply, PyObject* value, bool allow_resizing,
                      Store store)
{
    // The check is given the current value and the resizing permission, and has set the error when
    // it refuses. It runs before the first item is stored.
    if (!abstract_base_builder::is_array_input_valid(value, reply, allow_resizing))
        return nullptr;
    for (Py_ssize_t i = 0; i < PySequence_Size(value); ++i) {
        // Holding a reference of our own matters because converting the item may run Python code
        // that removes it from the sequence.
        PyObject* item = PySequence_GetItem(value, i);
        if (item == nullptr)
            return nullptr;
        // Items go into the request one at a time. If item 3 fails, items 0 to 2 are already in
        // the request, but the early return means it is not sent.
        const bool stored = store(item, static_cast<int>(i));
        Py_DECREF(item);
        if (!stored)
            return nullptr;
    }
    // Sent once, after the loop, so the target gets the whole array in a single call.
    return abstract_base_builder::set(address, request, reply);
}

// An item converted as a whole; false (error pending) when it failed.
template <typename T, typename Convert>
bool converted(PyObject* item, Convert convert, T* out)
{
    *out = convert(item);
    // Works like item_as, but on an item the caller already holds and releases itself; the same
    // rule about a pending error applies.
    return PyErr_Occurred() == nullptr;
}

// ---------------------------------------------------------------- spectra

// A spectrum write: the current value with its first values replaced.
PyObject* write_spectrum(EqAdr* address, EqData* request, EqData* reply, PyObject* value, bool allow_resizing)
{
    // `reply` must hold the current spectrum on entry. Starting from a copy keeps what the
    // sequence does not reach: writing two values over a spectrum of five replaces values 0 and 1
    // and keeps 2 to 4. It has to precede the length comparison below, which looks at the copy.
    request->copy_from(reply);
    // A longer sequence (resizing allowed) grows the spectrum first; the
    // value model's bound still applies.
    const Py_ssize_t n = PySequence_Check(value) ? PySequence_Size(value) : 0;
    // A negative size means the sequence's own length call failed and left its error pending.
    // Something that is no sequence counts as 0 here and is left to the check in write_items.
    if (n < 0)
        return nullptr;
    // The spectrum grows but is not shortened by a shorter sequence. The bound is applied before
    // the cast, so a huge length cannot overflow int.
    if (n > request->length() && allow_resizing)
        request->length(static_cast<int>(std::min<Py_ssize_t>(n, varim::spectrum_max_length)));
    return write_items(address, request, reply, value, allow_resizing, [&](PyObject* item, int i) {
        float v = 0;
        if (!converted(item, as_float, &v))
            return false;
        request->set(v, i);
        return true;
    });
}

class spectrum_builder final : public abstract_base_builder {
public:
    PyObject* read(const EqData& reply) const override
    {
        const SPECTRUM* s = reply.get_spectrum();
        // Unlike the small records, a missing spectrum is not read as zeros: the result is an
        // empty list with an empty dictionary of extras.
        if (s == nullptr)
            return list_result(reply, PyList_New(0));
        PyObject* rows = pyvarim::spectrum_rows(s->data.val, static_cast<int>(s->data.len), s->x_start, s->x_step);
        // "N" hands the new text over to the dictionary, so it is not released here; if making the
        // text failed, the whole build gives null.
        PyObject* miscellaneous =
            Py_BuildValue("{sNsKsIsfsf}", "comment", pyvarim::stored_text(s->comment.val, s->comment.len),
                          "timestamp", static_cast<unsigned long long>(s->time), "status", s->status, "start",
                          static_cast<double>(s->x_start), "incr", static_cast<double>(s->x_step));
        return pyvarim::result_taking(reply, rows, miscellaneous);
    }

    PyObject* write(EqAdr* address, EqData* request, EqData* reply, PyObject* value,
                    bool allow_resizing) const override
    {
        return write_spectrum(address, request, reply, value, allow_resizing);
    }
};

// Reads like spectrum_builder, with the grouping and the statistics added. It overrides read
// alone, so writing stays whatever the base class does.
class gspectrum_builder final : public abstract_base_builder {
public:
    PyObject* read(const EqData& reply) const override
    {
        const GSPECTRUM* s = reply.get_gspectrum();
        if (s == nullptr)
            return list_result(reply, PyList_New(0));
        PyObject* rows = pyvarim::spectrum_rows(s->data.val, static_cast<int>(s->data.len), s->x_start, s->x_step,
                                       s->groups, s->group_size, s->group_inc);
        PyObject* miscellaneous = Py_BuildValue(
            "{sNsKsIsfsfsisisfsi}", "comment", pyvarim::stored_text(s->comment.val, s->comment.len), "timestamp",
            static_cast<unsigned long long>(s->time), "status", s->status, "start", static_cast<double>(s->x_start),
            "incr", static_cast<double>(s->x_step), "groups", s->groups, "groupsize", s->group_size, "groupincr",
            static_cast<double>(s->group_inc), "stat_mask", static_cast<int>(s->stat_mask));
        // The statistics go into the same dictionary. On failure some keys may already be in it,
        // so the whole dictionary is dropped and null is passed on with the error still pending.
        if (miscellaneous != nullptr && !pyvarim::add_statistics(*s, miscellaneous))
            Py_CLEAR(miscellaneous);
        return pyvarim::result_taking(reply, rows, miscellaneous);
    }
};

// ----------------------------------------------------------- record arrays

class tds_array_builder final : public abstract_base_builder {
public:
    PyObject* read(const EqData& reply) const override
    {
        return list_result(reply, pyvarim::list_of(reply.length(), [&](int i) {
            // An element that cannot be fetched becomes [0, 0.0, 0], so the list keeps the length
            // of the reply.
            const TDS r = or_zero(reply.get_tds(i));
            return Py_BuildValue("[KfB]", static_cast<unsigned long long>(r.time), static_cast<double>(r.data),
                                 static_cast<unsigned char>(r.status));
        }));
    }
};

class xy_array_builder final : public abstract_base_builder {
public:
    PyObject* read(const EqData& reply) const override
    {
        const int n = reply.length();
        // The points become one float32 array of n rows and 2 columns, not a list of lists; an
        // empty reply gives shape (0, 2).
        PyObject* array = numpy_util::new_array({n, 2}, NPY_FLOAT32);
        if (array != nullptr) {
            // Written as one contiguous run, two floats per row: element 3 fills floats 6 and 7.
            float* row = numpy_util::data<float>(array);
            for (int i = 0; i < n; ++i, row += 2) {
                const XY e = or_zero(reply.get_xy(i));
                row[0] = e.x;
                row[1] = e.y;
            }
        }
        return list_result(reply, array);
    }

    PyObject* write(EqAdr* address, EqData* request, EqData* reply, PyObject* value,
                    bool allow_resizing) const override
    {
        return write_items(address, request, reply, value, allow_resizing, [&](PyObject* item, int i) {
            XY r{};
            // Each element must itself be a sequence of exactly two items. The size is checked
            // before items 0 and 1 are fetched, and the point is stored only when both converted.
            if (!is_array_input_size_valid(item, 2) || !item_as(item, 0, as_float, &r.x) ||
                !item_as(item, 1, as_float, &r.y))
                return false;
            request->set(r, i);
            return true;
        });
    }
};

// The text item (the fifth) of a record element: exactly a str, as UTF-8.
bool text_item(PyObject* item, std::string* text)
{
    PyObject* s = PySequence_GetItem(item, 4);
    if (s == nullptr)
        return false;
    // The size is carried along so that a zero character inside the text does not end it.
    Py_ssize_t size = 0;
    const char* utf8 = abstract_base_builder::py_text(s, &size);
    if (utf8 != nullptr)
        text->assign(utf8, static_cast<std::size_t>(size));
    // Released only after the copy into `text`, since `utf8` may point into storage that belongs
    // to `s`.
    Py_DECREF(s);
    return utf8 != nullptr;
}

class ustr_array_builder final : public abstract_base_builder {
public:
    PyObject* read(const EqData& reply) const override
    {
        return list_result(reply, pyvarim::list_of(reply.length(), [&](int i) {
            const USTR r = or_zero(reply.get_ustr(i));
            return Py_BuildValue("[iffLN]", r.int1, static_cast<double>(r.float1), static_cast<double>(r.float2),
                                 static_cast<long long>(r.time), pyvarim::stored_text(r.string.val, r.string.len));
        }));
    }

    PyObject* write(EqAdr* address, EqData* request, EqData* reply, PyObject* value,
                    bool allow_resizing) const override
    {
        return write_items(address, request, reply, value, allow_resizing, [&](PyObject* item, int i) {
            int int1 = 0;
            float float1 = 0, float2 = 0;
            long long time = 0;
            std::string text;
            // The text is checked ahead of the numbers, so an element with several bad items
            // reports its text first. The members collect in locals, and the request is touched
            // only once all five are converted. The time may be a float here: 12.9 is stored as
            // 12, and -12.9 as -12.
            if (!is_array_input_size_valid(item, 5) || !text_item(item, &text) || !item_as(item, 0, as_int32, &int1) ||
                !item_as(item, 1, as_float, &float1) || !item_as(item, 2, as_float, &float2) ||
                !item_as(item, 3, as_time, &time))
                return false;
            request->set(int1, float1, float2, static_cast<long>(time), text, i);
            return true;
        });
    }
};

class xyzs_array_builder final : public abstract_base_builder {
public:
    PyObject* read(const EqData& reply) const override
    {
        return list_result(reply, pyvarim::list_of(reply.length(), [&](int i) {
            const XYZS r = or_zero(reply.get_xyzs(i));
            return Py_BuildValue("[ifffN]", r.status, static_cast<double>(r.x), static_cast<double>(r.y),
                                 static_cast<double>(r.z), pyvarim::stored_text(r.location.val, r.location.len));
        }));
    }

    PyObject* write(EqAdr* address, EqData* request, EqData* reply, PyObject* value,
                    bool allow_resizing) const override
    {
        return write_items(address, request, reply, value, allow_resizing, [&](PyObject* item, int i) {
            int status = 0;
            float x = 0, y = 0, z = 0;
            std::string location;
            if (!is_array_input_size_valid(item, 5) || !text_item(item, &location) ||
                !item_as(item, 0, as_int32, &status) || !item_as(item, 1, as_float, &x) ||
                !item_as(item, 2, as_float, &y) || !item_as(item, 3, as_float, &z))
                return false;
            // The location is passed without its length, so it ends at its first zero character,
            // unlike the A_USTR text, which is passed as a whole string.
            request->set_xyzs(status, x, y, z, location.c_str(), i);
            return true;
        });
    }
};

// The initialiser runs when the module is loaded, and the constant exists just to trigger it. A
// new builder in this file needs its own line here to be found for its data type.
const bool registered = [] {
    py_object_builder::add<iiii_builder>({DATA_IIII});
    py_object_builder::add<ifff_builder>({DATA_IFFF});
    py_object_builder::add<ttii_builder>({DATA_TTII});
    py_object_builder::add<spectrum_builder>({DATA_SPECTRUM});
    py_object_builder::add<gspectrum_builder>({DATA_GSPECTRUM});
    py_object_builder::add<tds_array_builder>({DATA_A_TDS});
    py_object_builder::add<xy_array_builder>({DATA_A_XY});
    py_object_builder::add<ustr_array_builder>({DATA_A_USTR});
    py_object_builder::add<xyzs_array_builder>({DATA_A_XYZS});
    return true;
}();

}  // namespace
