// The writer's fields, status and body, and the rule for giving back grown buffers.
#include "http/reply_writer.hpp"

#include "http/ascii.hpp"

namespace http {

std::size_t ReplyWriter::find(std::string_view name) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        const Slot& s = fields_[i];
        // Most names differ in length: compare bytes only when they could match.
        if (s.nameSize == name.size() &&
            equalsIgnoringCase(std::string_view(text_).substr(s.nameAt, s.nameSize), name)) {
            return i;
        }
    }
    return fields_.size();
}

ReplyWriter::Field ReplyWriter::fieldAt(std::size_t i) const {
    const Slot& s = fields_[i];
    const std::string_view text = text_;
    return {text.substr(s.nameAt, s.nameSize), text.substr(s.valueAt, s.valueSize)};
}

void ReplyWriter::setField(std::string_view name, std::string_view value) {
    deleteField(name);
    // The old bytes stay in text_ until reset(): a handler sets a handful of fields.
    const std::size_t nameAt = text_.size();
    text_ += name;
    const std::size_t valueAt = text_.size();
    text_ += value;
    fields_.push_back({nameAt, name.size(), valueAt, value.size()});
}

void ReplyWriter::deleteField(std::string_view name) {
    const std::size_t i = find(name);
    if (i < fields_.size()) fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(i));
}

bool ReplyWriter::hasField(std::string_view name) const { return find(name) < fields_.size(); }

std::string_view ReplyWriter::field(std::string_view name) const {
    const std::size_t i = find(name);
    return i < fields_.size() ? fieldAt(i).value : std::string_view{};
}

void ReplyWriter::writeHeader(int status) {
    if (status_ == 0) status_ = status;
}

void ReplyWriter::write(std::string_view bytes) { write({bytes}); }

void ReplyWriter::write(std::initializer_list<std::string_view> pieces) {
    writeHeader(200);
    for (const std::string_view piece : pieces)
        body_ += piece;
    ++bodyWrites_;
}

bool ReplyWriter::operator==(const ReplyWriter& other) const {
    // The cheap differences first: most replies that differ differ in status or body.
    return status_ == other.status_ && bodyWrites_ == other.bodyWrites_ &&
           fields_ == other.fields_ && body_ == other.body_ && text_ == other.text_;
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

void ReplyWriter::shrinkGrown() {
    shrinkIfGrown(text_);
    if (grown(fields_)) std::vector<Slot>().swap(fields_);
    shrinkIfGrown(body_);
}

void ReplyWriter::reset() {
    text_.clear();
    fields_.clear();
    body_.clear();
    status_ = 0;
    bodyWrites_ = 0;
}

} // namespace http
