#include "http/response_writer.hpp"

#include "http/ascii.hpp"

namespace http {

std::size_t ResponseWriter::find(std::string_view name) const {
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

ResponseWriter::Field ResponseWriter::fieldAt(std::size_t i) const {
    const Slot& s = fields_[i];
    const std::string_view text = text_;
    return {text.substr(s.nameAt, s.nameSize), text.substr(s.valueAt, s.valueSize)};
}

void ResponseWriter::setField(std::string_view name, std::string_view value) {
    deleteField(name);
    // The old bytes stay in text_ until reset(): a handler sets a handful of fields.
    const std::size_t nameAt = text_.size();
    text_ += name;
    const std::size_t valueAt = text_.size();
    text_ += value;
    fields_.push_back({nameAt, name.size(), valueAt, value.size()});
}

void ResponseWriter::deleteField(std::string_view name) {
    const std::size_t i = find(name);
    if (i < fields_.size()) fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(i));
}

bool ResponseWriter::hasField(std::string_view name) const { return find(name) < fields_.size(); }

std::string_view ResponseWriter::field(std::string_view name) const {
    const std::size_t i = find(name);
    return i < fields_.size() ? fieldAt(i).value : std::string_view{};
}

void ResponseWriter::writeHeader(int status) {
    if (status_ == 0) status_ = status;
}

void ResponseWriter::write(std::string_view bytes) {
    writeHeader(200);
    body_ += bytes;
    ++bodyWrites_;
}

bool ResponseWriter::operator==(const ResponseWriter& other) const {
    // The cheap differences first: most replies that differ differ in status or body.
    return status_ == other.status_ && bodyWrites_ == other.bodyWrites_ &&
           fields_ == other.fields_ && body_ == other.body_ && text_ == other.text_;
}

namespace {

constexpr std::size_t keptCapacity = 64 * 1024;

template <typename Buffer> bool grown(const Buffer& buffer) {
    return buffer.capacity() * sizeof(typename Buffer::value_type) > keptCapacity;
}

template <typename Buffer> void shrinkIfGrown(Buffer& buffer) {
    if (grown(buffer)) Buffer().swap(buffer);
}

} // namespace

void ResponseWriter::shrinkGrown() {
    shrinkIfGrown(text_);
    shrinkIfGrown(fields_);
    shrinkIfGrown(body_);
    Scratch& s = scratch_.value;
    for (std::string* buffer : {&s.decodedPath, &s.canonicalPath, &s.joinedPath,
                                &s.resolvedTarget, &s.body, &s.handlerText}) {
        shrinkIfGrown(*buffer);
    }
    shrinkIfGrown(s.fieldOrder);
    // The escaped target and its two forms are one cache entry: dropped together, as an empty
    // target's forms are empty too.
    if (grown(s.escapedTarget) || grown(s.escapedLocation) || grown(s.escapedHTML)) {
        std::string().swap(s.escapedTarget);
        std::string().swap(s.escapedLocation);
        std::string().swap(s.escapedHTML);
    }
}

void ResponseWriter::reset() {
    text_.clear();
    fields_.clear();
    body_.clear();
    status_ = 0;
    bodyWrites_ = 0;
}

} // namespace http
