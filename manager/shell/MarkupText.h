#pragma once
// How the manager reads markup from outside before anything is built from it: a page (the news
// page, an update's description) and the settings file. Both pass the nesting gate before JUCE's
// XML parser sees them, so no text can drive the parser's recursion deep.
// Thread safety: plain functions, any thread.
#include <juce_core/juce_core.h>

#include <memory>

namespace MarkupText {

struct Page {
    // The parsed document; null when the text was refused, has no tags, or is not well-formed.
    std::unique_ptr<juce::XmlElement> root;
    // Text without any tag, shown as one paragraph ("\r\n" made "\n", trimmed); "" otherwise.
    juce::String plainText;
    // Why the text was refused ("" when it was not).
    juce::String refusal;
};

// Bytes from outside (a reply, a file) as text: UTF-8, every malformed byte shown as U+FFFD.
// Every page and description goes through here before it becomes a juce::String.
juce::String TextFromBytes(const void* data, size_t size);

Page ParsePage(const juce::String& text);
// The refusal ParsePage would give, without parsing.
juce::String PageRefusal(const juce::String& text);

// Why a settings file's text cannot be read ("" when it can): the manager writes JUCE's XML
// properties document ("PROPERTIES") and nothing else.
juce::String CheckSettings(const juce::String& text);
// The same for the file's bytes, which must be UTF-8 (the manager writes nothing else; JUCE reads
// other bytes into a text it then walks past its end).
juce::String CheckSettingsBytes(const void* data, size_t size);

} // namespace MarkupText
