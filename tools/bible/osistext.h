#pragma once

#include <string>
#include <string_view>

namespace bible {

// Turns one verse of OSIS markup, as the SWORD module stores it, into the plain text the app
// shows: the words of <w>, <transChange> (italics), <q> (red letters), <divineName> and the
// like are kept without their tags; <title> (psalm titles, acrostic letters, the epistles'
// closing subscriptions) and <note> are dropped with everything inside; the pilcrow "¶" and
// USFM character markers left over from the module's conversion ("\nd ") are dropped; XML
// entities are decoded; every run of white space becomes one space and the ends are trimmed.
// The text's own punctuation is kept.
//
// Returns false, with `error` set, for markup it cannot read (an unterminated tag, an
// unclosed <title> or <note>, an unknown entity, a backslash that starts no marker).
bool plainVerseText(std::string_view osis, std::string& text, std::string& error);

// Appends `text` to `out` as a JSON string literal: quotes, backslash and control characters
// escaped; everything else, non-ASCII UTF-8 included, written as is.
void appendJsonString(std::string& out, std::string_view text);

} // namespace bible
