// The writer's fields, status and body, and the rule for giving back grown buffers.
#include "http/reply_writer.hpp"

#include "http/ascii.hpp"

namespace http {

std::size_t ReplyWriter::find(std::string_view name) const {
    const std::string_view text = now().text;
    for (std::size_t i = 0; i < now().fields.size(); ++i) {
        const Slot& s = now().fields[i];
        // Most names differ in length: compare bytes only when they could match.
        if (s.nameSize == name.size() &&
            equalsIgnoringCase(text.substr(s.nameAt, s.nameSize), name)) {
            return i;
        }
    }
    return now().fields.size();
}

ReplyWriter::Field ReplyWriter::fieldAt(std::size_t i) const {
    const Slot& s = now().fields[i];
    const std::string_view text = now().text;
    return {text.substr(s.nameAt, s.nameSize), text.substr(s.valueAt, s.valueSize)};
}

void ReplyWriter::setField(std::string_view name, std::string_view value) {
    deleteField(name);
    // The old bytes stay in the text until reset(): a handler sets a handful of fields.
    Content& c = now();
    const std::size_t nameAt = c.text.size();
    c.text += name;
    const std::size_t valueAt = c.text.size();
    c.text += value;
    c.fields.push_back({nameAt, name.size(), valueAt, value.size()});
    c.mark = 0;
}

void ReplyWriter::deleteField(std::string_view name) {
    const std::size_t i = find(name);
    if (i == now().fields.size()) return;
    now().fields.erase(now().fields.begin() + static_cast<std::ptrdiff_t>(i));
    now().mark = 0;
}

bool ReplyWriter::hasField(std::string_view name) const { return find(name) < now().fields.size(); }

std::string_view ReplyWriter::field(std::string_view name) const {
    const std::size_t i = find(name);
    return i < now().fields.size() ? fieldAt(i).value : std::string_view{};
}

void ReplyWriter::writeHeader(int status) {
    if (now().status != 0) return;
    now().status = status;
    now().mark = 0;
}

void ReplyWriter::write(std::string_view bytes) { write({bytes}); }

void ReplyWriter::write(std::initializer_list<std::string_view> pieces) {
    writeHeader(200);
    Content& c = now();
    for (const std::string_view piece : pieces)
        c.body += piece;
    ++c.bodyWrites;
    c.mark = 0;
}

bool ReplyWriter::operator==(const ReplyWriter& other) const {
    const Content& a = now();
    const Content& b = other.now();
    // The cheap differences first: most replies that differ differ in status or body.
    return a.status == b.status && a.bodyWrites == b.bodyWrites && a.fields == b.fields &&
           a.body == b.body && a.text == b.text;
}

namespace {

constexpr std::size_t keptCapacity = 64 * 1024;

template <typename Buffer> bool grown(const Buffer& buffer) {
    return buffer.capacity() * sizeof(typename Buffer::value_type) > keptCapacity;
}

} // namespace

bool isGrown(const std::string& buffer) { return grown(buffer); }

void shrinkIfGrown(std::string& buffer) {
    if (grown(buffer)) std::string().swap(buffer);
}

void shrinkIfGrown(std::vector<std::size_t>& buffer) {
    if (grown(buffer)) std::vector<std::size_t>().swap(buffer);
}

void ReplyWriter::Content::shrinkGrown() {
    shrinkIfGrown(text);
    if (grown(fields)) std::vector<Slot>().swap(fields);
    shrinkIfGrown(body);
}

std::size_t ReplyWriter::keptBytes() const {
    std::size_t bytes = 0;
    for (const Content& c : contents_)
        bytes += c.text.capacity() + c.fields.capacity() * sizeof(Slot) + c.body.capacity();
    return bytes;
}

void ReplyWriter::shrinkGrown() {
    for (Content& c : contents_)
        c.shrinkGrown();
}

void ReplyWriter::Content::clear() {
    text.clear();
    fields.clear();
    body.clear();
    status = 0;
    bodyWrites = 0;
    mark = 0;
}

void ReplyWriter::reset() {
    // The reply just written is set aside and the one before it cleared for reuse.
    nowAt_ ^= 1;
    now().clear();
}

bool ReplyWriter::isFresh() const {
    return now().status == 0 && now().fields.empty() && now().bodyWrites == 0 && now().text.empty();
}

void ReplyWriter::restorePrevious() { nowAt_ ^= 1; }

} // namespace http
