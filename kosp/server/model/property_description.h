#pragma once
// The two small text languages of property registrations: the description
// with its bracketed display settings, and the redirection target.
#include "kosp/server/model/model.h"

namespace kosp::server {

// Graph types of a scale.
enum GraphType : int { GT_LIN = 0, GT_LOG, GT_SLOG, GT_TD, GT_BIT, GT_TEXT, GT_ABS, GT_HEX };

// The graph type that a keyword text selects (0 when none).
int graphTypeOfKeyword(const char* text);
// Fills description, URL, units and ranges of the record from a
// description text (at most 255 characters looked at). Nothing for nulls.
void ParsePropertyDescription(const char* text, PropertyListStruct* property);
// One scale: "min:max units" or "units", with an optional "!" graph type.
void parseEgu(UnitsRecord* scale, const char* text);
// [ "/" context "/" ] server [ "/" device [ "#ANY" ] ] [ "[" property "]" ]
// into target (next untouched); null for a null or malformed text.
RedirectionEntry* ParseRedirector(const char* text, RedirectionEntry* target);
// 1 when the target may be used, 0 when refused (logged with name as label).
// A target without context takes the default context.
int assertRedirectionValid(const char* name, const char* module, RedirectionEntry* target);

} // namespace kosp::server
