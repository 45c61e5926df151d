// uuencode: any text decodes without fault; a text encoded and decoded comes back whole, its
// U+0000 included.

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zuvfuzz::Input input = zuvfuzz::readInput(data, size);
  zuvfuzz::call("ZUV_UU2Text", {input.text});
  const host::Text& text = input.text;
  if (!zuvfuzz::wellFormed(text)) return 0;
  host::Text encoded = zuvfuzz::call("ZUV_Text2UU", {text}).text();
  if (zuvfuzz::call("ZUV_UU2Text", {encoded}).text() != text) zuvfuzz::fail("uu round trip");
  return 0;
}
