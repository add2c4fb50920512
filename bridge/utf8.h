// UTF-8 checking and repair: a line's invalid bytes become U+FFFD before it
// is parsed, so that every name the bridge prints is valid UTF-8.
#pragma once

#include <string>
#include <string_view>

// Whether the text is well-formed UTF-8; an ASCII text is found so at once.
bool isValidUtf8(std::string_view text);

// `text` itself when it is well-formed UTF-8. Otherwise `repaired`, filled
// with the text in which each maximal ill-formed subsequence is replaced by
// U+FFFD; its storage is reused from call to call.
std::string_view validUtf8(std::string_view text, std::string& repaired);
