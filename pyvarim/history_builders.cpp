// Builders of the time-stamped arrays (histories): lists of [time, value,
// status] entries, read from one reply or page by page back to a start
// time, and the spectrum histories as one result dictionary per element.
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "pyvarim/builder.h"
#include "pyvarim/call.h"
#include "pyvarim/exceptions.h"
#include "pyvarim/numpy_util.h"
#include "pyvarim/spectrum_rows.h"

using varim::EqAdr;
using varim::EqData;

namespace {

// One element of a history: its time in seconds (milliseconds as the
// fraction), its value and its status.
template <typename V>
struct entry {
    double time = 0;
    V value{};
    unsigned short status = 0;
};

double seconds_of(unsigned int seconds, unsigned short milliseconds)
{
    return milliseconds / 1000.0 + seconds;
}

// ------------------------------------------------------------------ members
//
// A member knows its data type, how element i of a reply is fetched into
// an entry (`fetch`; an element the value lacks reads as zeros) and how a
// value becomes a Python object (`object`). A member object
// lives for one read and may keep scratch buffers.

template <typename V>
PyObject* number_object(V v)
{
    if constexpr (std::is_same_v<V, bool>)
        return PyLong_FromLong(v ? 1 : 0);
    else if constexpr (std::is_floating_point_v<V>)
        return PyFloat_FromDouble(static_cast<double>(v));
    else if constexpr (std::is_signed_v<V>)
        return PyLong_FromLongLong(v);
    else
        return PyLong_FromUnsignedLongLong(v);
}

template <typename V>
using getter = int (EqData::*)(unsigned int*, unsigned short*, unsigned short*, V*, int) const;

// The numeric members: the getter hands the value out whole.
template <int Code, typename V, getter<V> Get>
struct number_member {
    using value_type = V;
    static constexpr int code = Code;

    void fetch(const EqData& value, int i, entry<V>& e)
    {
        unsigned int seconds = 0;
        unsigned short milliseconds = 0;
        (value.*Get)(&seconds, &milliseconds, &e.status, &e.value, i);
        e.time = seconds_of(seconds, milliseconds);
    }

    static PyObject* object(const V& v) { return number_object(v); }
};

// Texts of A_TS_STRING: the getter writes at most a text area of 80 bytes.
struct string_member {
    using value_type = std::string;
    static constexpr int code = DATA_A_TS_STRING;

    char text[varim::string_area_length];

    void fetch(const EqData& value, int i, entry<std::string>& e)
    {
        unsigned int seconds = 0;
        unsigned short milliseconds = 0;
        text[0] = '\0';
        value.get_ts_str(&seconds, &milliseconds, &e.status, text, i);
        e.time = seconds_of(seconds, milliseconds);
        e.value.assign(text, ::strnlen(text, sizeof text));
    }

    static PyObject* object(const std::string& v) { return pyvarim::text_from_bytes(v, v.size()); }
};

struct ustr_value {
    int int1 = 0;
    float float1 = 0;
    float float2 = 0;
    long long time = 0;
    std::string text;
};

// A_TS_USTR: the getter copies as much text as the caller's buffer holds
// and reports the whole text's size, so a longer text is fetched again
// into a buffer grown to it.
struct ustr_member {
    using value_type = ustr_value;
    static constexpr int code = DATA_A_TS_USTR;

    std::vector<char> text = std::vector<char>(varim::string_area_length);

    void fetch(const EqData& value, int i, entry<ustr_value>& e)
    {
        unsigned int seconds = 0;
        unsigned short milliseconds = 0;
        USTR r{};
        bool fetched = get(value, i, &seconds, &milliseconds, &e.status, r);
        if (fetched && r.string.len > text.size()) {
            text.resize(r.string.len);
            fetched = get(value, i, &seconds, &milliseconds, &e.status, r);
        }
        e.time = seconds_of(seconds, milliseconds);
        e.value.int1 = r.int1;
        e.value.float1 = r.float1;
        e.value.float2 = r.float2;
        e.value.time = r.time;
        e.value.text.assign(text.data(), fetched ? ::strnlen(text.data(), text.size()) : 0);
    }

    static PyObject* object(const ustr_value& v)
    {
        PyObject* text = pyvarim::text_from_bytes(v.text, v.text.size());
        return text != nullptr ? Py_BuildValue("[iffKN]", v.int1, static_cast<double>(v.float1),
                                               static_cast<double>(v.float2),
                                               static_cast<unsigned long long>(v.time), text)
                               : nullptr;
    }

private:
    bool get(const EqData& value, int i, unsigned int* seconds, unsigned short* milliseconds,
             unsigned short* status, USTR& r)
    {
        text[0] = '\0';
        r.string = {static_cast<std::uint32_t>(text.size()), text.data()};
        return value.get_ts_ustr(seconds, milliseconds, status, &r, i) != 0;
    }
};

// ------------------------------------------------------------ the builder

// Stops the cyclic garbage collector while the entries of a result are
// made: they form no cycles, and collections would walk the growing list
// of entries again and again. The interpreter lock is held meanwhile, so
// no other thread runs with the collector stopped.
class collector_paused {
public:
    collector_paused() : was_enabled_(PyGC_Disable()) {}
    ~collector_paused()
    {
        if (was_enabled_ == 1)
            PyGC_Enable();
    }
    collector_paused(const collector_paused&) = delete;
    collector_paused& operator=(const collector_paused&) = delete;

private:
    int was_enabled_;
};

// The entries of a read, in the order they arrive: pages newest first,
// each oldest first inside. `starts` holds the index of each page's first
// entry.
template <typename V>
struct pages {
    std::vector<entry<V>> entries;
    std::vector<std::size_t> starts;
};

template <typename Member>
class ts_array_builder final : public abstract_base_builder {
    using V = typename Member::value_type;

public:
    PyObject* read(const EqData& reply) const override
    {
        Member member;
        pages<V> collected;
        append(member, reply, collected);
        return result(reply, collected);
    }

    // Asks for older pages, each ending at the oldest whole second
    // collected, until the start time is reached or the server has nothing
    // older to give.
    PyObject* read(EqAdr* address, EqData* request, EqData* reply, PyObject* parameters) const override
    {
        TTII range = get_ttii_from(parameters);
        if (PyErr_Occurred() != nullptr)
            return nullptr;
        Member member;
        pages<V> collected;
        for (;;) {
            request->set(range);
            const auto get = [&](varim::EqCall& call) { return call.get(address, request, reply); };
            if (!pyvarim::call_released(*reply, get))
                return nullptr;
            if (reply->length() == 0)
                break;
            if (reply->type() != Member::code) {
                py_varim_exception::set_type_not_supported_yet(EqData::type_string(reply->type()));
                return nullptr;
            }
            const double oldest = append(member, *reply, collected);
            // A page that reaches no further back ends the read: a server
            // that repeats or alternates its pages would go on for ever.
            if (collected.starts.size() > 1 && !(oldest < collected.entries[collected.starts.end()[-2]].time)) {
                collected.entries.resize(collected.starts.back());
                collected.starts.pop_back();
                break;
            }
            if (std::floor(oldest) <= static_cast<double>(range.time1))
                break;
            range.time2 = static_cast<long long>(oldest);
            if (PyErr_CheckSignals() != 0)
                return nullptr;
        }
        return result(*reply, collected);
    }

private:
    // Appends the reply's elements as a new page; the time of its first.
    static double append(Member& member, const EqData& reply, pages<V>& collected)
    {
        const int n = reply.length();
        const std::size_t start = collected.entries.size();
        collected.starts.push_back(start);
        collected.entries.resize(start + static_cast<std::size_t>(n > 0 ? n : 0));
        for (int i = 0; i < n; ++i)
            member.fetch(reply, i, collected.entries[start + static_cast<std::size_t>(i)]);
        return n > 0 ? collected.entries[start].time : 0.0;
    }

    static PyObject* entry_object(const entry<V>& e)
    {
        PyObject* list = PyList_New(3);
        if (list == nullptr)
            return nullptr;
        PyObject* item = PyFloat_FromDouble(e.time);
        if (item != nullptr) {
            PyList_SET_ITEM(list, 0, item);
            item = Member::object(e.value);
        }
        if (item != nullptr) {
            PyList_SET_ITEM(list, 1, item);
            item = PyLong_FromLong(e.status);
        }
        if (item == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, 2, item);
        return list;
    }

    // The result dictionary of `last`, the last reply, whose "data" are
    // all entries, oldest first: the pages from the last to the first.
    static PyObject* result(const EqData& last, const pages<V>& collected)
    {
        const std::size_t total = collected.entries.size();
        const collector_paused paused;
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(total));
        if (list == nullptr)
            return nullptr;
        Py_ssize_t position = 0;
        std::size_t end = total;
        for (auto start = collected.starts.rbegin(); start != collected.starts.rend(); ++start) {
            for (std::size_t i = *start; i < end; ++i) {
                PyObject* item = entry_object(collected.entries[i]);
                if (item == nullptr) {
                    Py_DECREF(list);
                    return nullptr;
                }
                PyList_SET_ITEM(list, position++, item);
            }
            end = *start;
        }
        return pyvarim::result_taking(last, list, PyDict_New());
    }
};

// ---------------------------------------------------- spectrum histories

// The record time as the dictionaries show it: its low 32 bits, signed.
int low_time(std::int64_t time)
{
    return static_cast<int>(static_cast<std::uint32_t>(time));
}

// A_TS_SPECTRUM (Spectrum = SPECTRUM) and A_TS_GSPECTRUM (GSPECTRUM): a
// list of one result dictionary per element. These have no paged read.
template <typename Spectrum>
class ts_spectra_builder final : public abstract_base_builder {
    static constexpr bool grouped = std::is_same_v<Spectrum, GSPECTRUM>;

public:
    PyObject* read(const EqData& reply) const override
    {
        return pyvarim::list_of(reply.length(), [&](int i) -> PyObject* {
            // The comment goes into an area of 80 bytes; the values stay
            // where the reply keeps them.
            char comment[varim::string_area_length] = {};
            Spectrum s{};
            s.comment = {sizeof comment, comment};
            if (!fetch(reply, i, s)) {
                py_varim_exception::set_type_not_supported_yet("spectrum");
                return nullptr;
            }
            PyObject* data = nullptr;
            if constexpr (grouped)
                data = s.group_size >= 1 ? pyvarim::spectrum_rows(s.data.val, static_cast<int>(s.data.len), s.x_start,
                                                                  s.x_step, s.groups, s.group_size, s.group_inc)
                                         : PyList_New(0);
            else
                data = s.data.len > 0
                           ? pyvarim::spectrum_rows(s.data.val, static_cast<int>(s.data.len), s.x_start, s.x_step)
                           : PyList_New(0);
            PyObject* text = data != nullptr ? pyvarim::stored_text(comment, sizeof comment) : nullptr;
            PyObject* miscellaneous = text != nullptr ? miscellaneous_of(i, s, text) : nullptr;
            Py_XDECREF(text);
            return pyvarim::result_taking(reply, data, miscellaneous);
        });
    }

private:
    static bool fetch(const EqData& reply, int i, Spectrum& s)
    {
        if constexpr (grouped)
            return reply.get_ts_gspect(nullptr, nullptr, nullptr, &s, i) != 0;
        else
            return reply.get_ts_spect(nullptr, nullptr, nullptr, &s, i) != 0;
    }

    // The comment shows as "comment" and again as "daqname".
    static PyObject* miscellaneous_of(int i, const Spectrum& s, PyObject* comment)
    {
        if constexpr (!grouped) {
            return Py_BuildValue("{sisOsisisO}", "index", i, "comment", comment, "timestamp", low_time(s.time),
                                 "status", static_cast<int>(s.status), "daqname", comment);
        } else {
            PyObject* miscellaneous = Py_BuildValue(
                "{sisOsisisOsfsfsisisfsi}", "index", i, "comment", comment, "timestamp", low_time(s.time), "status",
                static_cast<int>(s.status), "daqname", comment, "start", static_cast<double>(s.x_start), "incr",
                static_cast<double>(s.x_step), "groups", s.groups, "groupsize", s.group_size, "groupincr",
                static_cast<double>(s.group_inc), "stat_mask", static_cast<int>(s.stat_mask));
            if (miscellaneous != nullptr && !pyvarim::add_statistics(s, miscellaneous))
                Py_CLEAR(miscellaneous);
            return miscellaneous;
        }
    }
};

// --------------------------------------------------------------- registry

using ts_bool_array_builder = ts_array_builder<number_member<DATA_A_TS_BOOL, bool, &EqData::get_ts_bool>>;
using ts_integer_array_builder = ts_array_builder<number_member<DATA_A_TS_INT, int, &EqData::get_ts_int>>;
using ts_float_array_builder = ts_array_builder<number_member<DATA_A_TS_FLOAT, float, &EqData::get_ts_float>>;
using ts_double_array_builder = ts_array_builder<number_member<DATA_A_TS_DOUBLE, double, &EqData::get_ts_double>>;
using ts_long_array_builder = ts_array_builder<number_member<DATA_A_TS_LONG, long long, &EqData::get_ts_long>>;
using ts_string_array_builder = ts_array_builder<string_member>;
using ts_ustr_array_builder = ts_array_builder<ustr_member>;
using ts_short_array_builder = ts_array_builder<number_member<DATA_A_TS_SHORT, short, &EqData::get_ts_short>>;
using ts_unsigned_short_array_builder =
    ts_array_builder<number_member<DATA_A_TS_USHORT, unsigned short, &EqData::get_ts_ushort>>;
using ts_unsigned_integer_array_builder =
    ts_array_builder<number_member<DATA_A_TS_UINT, unsigned int, &EqData::get_ts_uint>>;
using ts_unsigned_long_array_builder =
    ts_array_builder<number_member<DATA_A_TS_ULONG, unsigned long long, &EqData::get_ts_ulong>>;
using ts_spectrum_array_builder = ts_spectra_builder<SPECTRUM>;
using ts_gspectrum_array_builder = ts_spectra_builder<GSPECTRUM>;

const bool registered = [] {
    py_object_builder::add<ts_bool_array_builder>({DATA_A_TS_BOOL});
    py_object_builder::add<ts_integer_array_builder>({DATA_A_TS_INT});
    py_object_builder::add<ts_float_array_builder>({DATA_A_TS_FLOAT});
    py_object_builder::add<ts_double_array_builder>({DATA_A_TS_DOUBLE});
    py_object_builder::add<ts_long_array_builder>({DATA_A_TS_LONG});
    py_object_builder::add<ts_string_array_builder>({DATA_A_TS_STRING});
    py_object_builder::add<ts_ustr_array_builder>({DATA_A_TS_USTR});
    py_object_builder::add<ts_spectrum_array_builder>({DATA_A_TS_SPECTRUM});
    py_object_builder::add<ts_gspectrum_array_builder>({DATA_A_TS_GSPECTRUM});
    py_object_builder::add<ts_short_array_builder>({DATA_A_TS_SHORT});
    py_object_builder::add<ts_unsigned_short_array_builder>({DATA_A_TS_USHORT});
    py_object_builder::add<ts_unsigned_integer_array_builder>({DATA_A_TS_UINT});
    py_object_builder::add<ts_unsigned_long_array_builder>({DATA_A_TS_ULONG});
    return true;
}();

}  // namespace
