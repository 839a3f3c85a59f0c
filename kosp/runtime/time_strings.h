#pragma once

#include <ctime>

// Calendar texts of links, archives and the console read as seconds since
// 1970. Dates and times are local time, daylight saving decided by the
// platform. Month names are found by searching the text for "Jan", then
// "Feb", and so on: the first month in calendar order that occurs anywhere
// wins.

// The calendar form of ctime ("Sun Dec 24 18:30:00 2023"): day, hour, minute
// and second at 3, 7, 10 and 13 characters after the month name, the year in
// the last 5 characters. 0 without a month name.
time_t parseCtimeStr(const char* text);

// A date ("Dec 24 2023": day and year 3 and 7 characters after the month
// name) and a time ("18:30:00"). 0 without a month name or a time.
time_t parseCDateAndTimeStr(const char* date, const char* time);

// A time text: seconds as digits with at most one "." (or the empty text;
// but day and month "dd.mm" of one or two digits each are a date), "NOW", or a date day first "dd.mm[.yy[yy]]" followed after a blank (or,
// without one, a "_") by "hh[:mm[:ss[.fraction]]]". Years below 50 are
// 2000 + year, 50 to 1900 count from 1900, larger ones are full years;
// without a year the current one. Any other text without a "." is the
// present second.
double parseKospTimeString(const char* text);
