// Small messages whose header and body texts are 8-bit as old and regional mailers write them: raw
// Latin-1 bytes inside Q words, a raw Big5 subject and sender in a Big5 message, raw Latin-1 headers,
// a raw Latin-1 file name and an unlabelled HTML part in a message whose text part is Latin-1, and an
// unlabelled GBK body whose last character lost its second byte under a subject word of an unknown
// charset.
#pragma once

namespace quillmere::email::charset_messages {

inline constexpr const char* kEightBitWords =
    "From: a@x.test\r\n"
    "To: =?iso-8859-1?Q?J\xFCrgen?= <j@x.test>\r\n"
    "Subject: =?iso-8859-1?Q?Die_Hasen_und_die_Fr\xF6sche?=\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\nbody\r\n";

inline constexpr const char* kBig5Headers =
    "From: \xA4\xFD\xA4\xAD <w@x.test>\r\n"
    "Subject: \xBEi\xBC\xD6\xA6h\xBDu\xA4W\xADq\xC1\xCA\r\n"
    "Content-Type: text/plain; charset=big5\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
    "\xB4\xFA\xB8\xD5\xA4\xBA\xAE" "e\r\n";

inline constexpr const char* kLatin1Headers =
    "From: Fr\xE9" "d\xE9ric <f@x.test>\r\n"
    "Subject: Die Fr\xF6sche\r\n"
    "Content-Type: multipart/mixed; boundary=\"l\"\r\n\r\n"
    "--l\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: 8bit\r\n\r\nGr\xFC\xDF" "e\r\n"
    "--l\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: 8bit\r\n\r\n<p>Gr\xFC\xDF" "e</p>\r\n"
    "--l\r\nContent-Type: application/pdf; name=\"Fr\xF6sche.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"Fr\xF6sche.pdf\"\r\n\r\n%PDF\r\n--l--\r\n";

inline constexpr const char* kTruncatedGbk =
    "From: a@x.test\r\nSubject: =?NONE?B?VEVTVA=?=\r\n"
    "Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
    "\xCA\xAF\xCA\xD2\xCA\xAB\xCA\xBF\xCA\xA9\xCA\r\n";

}  // namespace quillmere::email::charset_messages
