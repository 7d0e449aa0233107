#pragma once

// The emoji the client knows, each one code point: how it is written in message text (a short
// name between colons, ":smile:") and which picture of the skin shows it. Both tables are
// filled before the program's entry point runs and are read on the UI thread only.

#include <map>
#include <string>

namespace ombrelwnd {

// Clears both tables and fills them again from their constant rows (the same content each
// time).
void BuildEmojiTables();

// Code point -> image name ("emoji_1f604"), in ascending code point order: the emoji picker
// shows its buttons in this order. 824 rows naming 823 pictures.
const std::map<int, std::string>& EmojiImageByCode();

// Short name with its colons (":+1:", lower case, matched byte for byte) -> code point. 842
// rows over 821 code points; a miss means the text is no emoji. There is no reverse table:
// whoever needs one scans this in key order.
const std::map<std::string, int>& EmojiCodeByName();

// Appends the UTF-8 bytes of one code point (a valid one, as the tables hold).
void AppendUtf8(std::string* out, char32_t code);

// The picture of an image name, relative to the skin folder: "emoji/emoji_1f604.png".
std::string EmojiImagePath(const std::string& image_name);

}  // namespace ombrelwnd
