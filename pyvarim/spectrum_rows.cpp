/*
 * Turns raw spectrum values into (x, y) rows and copies the statistics a record's mask selects
 * into a dictionary. The two functions share no state; both report failure through the pending
 * Python error, and the caller owns the returned array.
 */
#include "pyvarim/spectrum_rows.h"

#include <cmath>
#include <string>

#include "pyvarim/numpy_util.h"

namespace {

// Indexed by mask bit, so the order is fixed: bit 3 is "stat_rms".
constexpr const char* statistics_names[24] = {
    "stat_min",    "stat_max",    "stat_mean",    "stat_rms",     "stat_sigma",   "stat_pp_on",
    "stat_pp_a0",  "stat_pp_a1",  "stat_pp_a2",   "stat_spare0",  "stat_spare1",  "stat_spare2",
    "stat_spare3", "stat_spare4", "stat_spare5",  "stat_spare6",  "stat_spare7",  "stat_spare8",
    "stat_spare9", "stat_spare10", "stat_spare11", "stat_spare12", "stat_spare13", "stat_spare14"};

}  // namespace

PyObject* pyvarim::spectrum_rows(const float* data, int n, float start, float incr, int groups, int group_size,
                                 float group_inc)
{
    // Missing data gives an empty (0, 2) array instead of an error.
    if (data == nullptr || n < 0)
        n = 0;
    PyObject* array = numpy_util::new_array({n, 2}, NPY_FLOAT32);
    if (array == nullptr)
        return nullptr;
    float* row = numpy_util::data<float>(array);
    for (int i = 0; i < n; ++i, row += 2) {
        float x = std::fma(static_cast<float>(i), incr, start);
        if (groups > 1) {
            const int g = group_size > 0 ? i / group_size : 0;
            // With start 0, incr 0.5, group_size 4 and group_inc 10, value 5 is in group 1 and
            // moves from 2.5 to 7.5.
            x = std::fma(group_inc * static_cast<float>(g), incr, x);
        }
        row[0] = x;
        row[1] = data[i];
    }
    return array;
}

bool pyvarim::add_statistics(const GSPECTRUM& spectrum, PyObject* dictionary)
{
    const unsigned int mask = spectrum.stat_mask;
    for (int k = 0; k < 32; ++k) {
        if ((mask & (1u << k)) == 0)
            continue;
        const bool timing_bit = k >= 24;
        // Bit 26, for example, becomes "stat_tm2", taken from timing_param[2].
        const std::string key = timing_bit ? "stat_tm" + std::to_string(k - 24) : statistics_names[k];
        PyObject* v = timing_bit ? PyLong_FromLong(spectrum.timing_param[k - 24])
                                 : PyFloat_FromDouble(spectrum.statistics[k]);
        const int added = v != nullptr ? PyDict_SetItemString(dictionary, key.c_str(), v) : -1;
        // The dictionary holds its own reference, so ours is released on success and failure
        // alike.
        Py_XDECREF(v);
        if (added != 0)
            return false;
    }
    return true;
}
