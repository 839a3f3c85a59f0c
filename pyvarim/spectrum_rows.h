// The x axis and statistics of spectra, shared by the spectrum builders
// and the spectrum histories.
#pragma once

#include "pyvarim/numpy_api.h"

#include "varim/values/eq_types.h"

namespace pyvarim {

// Rows (x, y) of a spectrum, written straight into a new (n, 2) float32
// array. Value i lies at start + i * incr; with two groups or more each
// group of `group_size` values is shifted by group_inc steps more.
PyObject* spectrum_rows(const float* data, int n, float start, float incr, int groups = 0, int group_size = 0,
                        float group_inc = 0.0f);

// Adds the statistics the record's mask selects to `dictionary`: bits 0
// to 23 the statistics values ("stat_min" ...), bits 24 to 31 the timing
// parameters "stat_tm0" to "stat_tm7". False with the error set.
bool add_statistics(const GSPECTRUM& spectrum, PyObject* dictionary);

}  // namespace pyvarim
