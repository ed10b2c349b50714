// The OS's form of texts and paths, and their wire form (CP932 with backslashes).
#pragma once
#include <cstddef>

#ifdef _WIN32
constexpr char kOsPathSep = '\\';
constexpr bool kOsTextIsShiftJis = true;  // narrow texts are code page 932
#else
constexpr char kOsPathSep = '/';
constexpr bool kOsTextIsShiftJis = false;  // narrow texts are UTF-8
#endif

// Converts an OS text (a path or a message) to its wire form, CP932 with backslashes as separators,
// NUL included. Without chReplace, false when a character has no wire form (no CP932 form; on POSIX
// also a backslash) or the result does not fit cap. With chReplace, such characters become chReplace.
bool TextToWire(const char* osText, char* wire, std::size_t cap, char chReplace = 0);
// Converts a wire text to the OS's form, NUL included. Without chReplace, false when the bytes are
// not valid CP932 or the result does not fit cap; with chReplace, invalid bytes become chReplace.
bool TextFromWire(const char* wireText, char* os, std::size_t cap, char chReplace = 0);

// The escaped form, for peers of the original protocol: every character that TextToWire would
// refuse travels as "[U+XXXX]", its code point in upper-case hex, four digits or as many as it
// needs (é as [U+00E9], 😀 as [U+1F600], a POSIX backslash as [U+005C]), and the '[' of a
// literal "[U+" as [U+005B], so that two different names never meet in one wire text. Texts
// that TextToWire accepts and that hold no "[U+" go exactly as TextToWire sends them.
// On Windows the OS's texts are already in this form and both functions are TextToWire and
// TextFromWire without replacement.
// False when a byte is no UTF-8 character (POSIX) or the result does not fit cap.
bool TextToWireEscaped(const char* osText, char* wire, std::size_t cap);
// The inverse: decodes the wire text as TextFromWire does (false for bytes that are not CP932),
// then turns every escape that TextToWireEscaped can write back into its character. Any other
// "[U+...]" (an escape of a character that has a wire form of its own, a lower-case or padded
// one) stays as it stands, so the only ASCII characters an escape gives are '\\' and '[': never
// a separator, a NUL or an ASCII control character.
bool TextFromWireEscaped(const char* wireText, char* os, std::size_t cap);

// The UTF-8 form, between two Corvane programs that agreed on UTF-8 names: UTF-8 with
// backslashes as separators. Every character travels as itself except the two that the escaped
// form writes for any peer: a backslash inside a name ([U+005C], POSIX) and the '[' of a literal
// "[U+" ([U+005B]). On Windows an escape of a character without a CP932 form becomes that
// character. False when the text is not valid (UTF-8 on POSIX, CP932 on Windows) or the result
// does not fit cap.
bool TextToWireUtf8(const char* osText, char* wire, std::size_t cap);
// The inverse: false when the wire text is not valid UTF-8 or the result does not fit cap. On
// Windows a character without a CP932 form becomes its escape, as in TextToWireEscaped.
bool TextFromWireUtf8(const char* wireText, char* os, std::size_t cap);
