#pragma once
// The adapter for Google's Gemini API in its own wire form: streamed conversations (free text, or one JSON object
// through a forced function call or the JSON output mode), the key test, image generation and speech synthesis.
//
// The model name is part of the URL path and the key travels only in the "x-goog-api-key" header. Pictures, voice
// notes and documents travel inline as base64 parts, which the reports show by their decoded size only. Speech comes
// back as raw 16-bit mono PCM and is handed on as a WAV file.

#include <memory>
#include <string>
#include <string_view>

#include "models/adapter.hpp"

namespace orvanta::models::gemini {

std::shared_ptr<ProviderAdapter> make_adapter();

// The sample rate a PCM MIME type ("audio/L16;codec=pcm;rate=16000") names: its first "rate=" piece that holds a
// whole number, else 24000.
unsigned sample_rate(std::string_view mime_type);

// `pcm` (16-bit little-endian mono samples) behind the canonical 44-byte RIFF/WAVE header.
std::string wav_file(std::string_view pcm, unsigned sample_rate);

}  // namespace orvanta::models::gemini
