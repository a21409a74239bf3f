// What a handler writes: header fields, a status, body bytes. It only collects them; the
// server frames and sends the reply once the handler returns. One writer is reused for many
// requests, so a warm writer allocates nothing; each I/O thread owns one and passes it down
// with every request, and with it the scratch space that answering a request needs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// Buffers reused from one request to the next by whoever answers it, so that a warm thread
// allocates nothing. Each holds its bytes until the same step of the next request.
struct Scratch {
    std::string decodedPath;   // the router's: the handler's view of the path points here
    std::string canonicalPath; // the router's
    std::string joinedPath;    // a redirect's target against the request's directory
    std::string resolvedTarget;
    // The last redirect target and its two escaped forms: a link asked for again and again
    // resolves to the same target every time, so escaping is done once.
    std::string escapedTarget;
    std::string escapedLocation;
    std::string escapedHTML;
    std::string body;                    // an error's or a redirect's body
    std::vector<std::size_t> fieldOrder; // the serializer's: fields in name order
    std::string handlerText;             // the request handler's own
};

class ResponseWriter {
  public:
    struct Field {
        std::string_view name;
        std::string_view value;
    };

    // Sets a field, replacing any of the same name (names compare without regard to case).
    void setField(std::string_view name, std::string_view value);
    void deleteField(std::string_view name);
    bool hasField(std::string_view name) const;
    std::string_view field(std::string_view name) const; // "" when absent

    // The status of the reply; only the first call counts.
    void writeHeader(int status);
    // Appends body bytes; writes status 200 first if no status was written.
    void write(std::string_view bytes);

    int status() const { return status_ == 0 ? 200 : status_; }
    std::string_view body() const { return body_; }
    std::size_t bodyWrites() const { return bodyWrites_; }
    // The fields in the order they were set, each valid until the next change.
    std::size_t fieldCount() const { return fields_.size(); }
    Field fieldAt(std::size_t i) const;

    // Forgets everything but the capacity, for the next request.
    void reset();
    // Frees the buffers, its own and its scratch's, that one large reply grew beyond what
    // ordinary replies need; they grow again only for the next such reply.
    void shrinkGrown();

    // Writers that hold the same fields, in the same order, the same status and the same body
    // make the same reply.
    bool operator==(const ResponseWriter& other) const;

    // Not part of the reply: usable through a const writer too, and never copied with it.
    Scratch& scratch() const { return scratch_.value; }

  private:
    struct Slot {
        std::size_t nameAt, nameSize, valueAt, valueSize;
        bool operator==(const Slot&) const = default;
    };
    std::size_t find(std::string_view name) const;

    std::string text_; // names and values, back to back
    std::vector<Slot> fields_;
    std::string body_;
    int status_ = 0;
    std::size_t bodyWrites_ = 0;
    struct ScratchSlot {
        ScratchSlot() = default;
        ScratchSlot(const ScratchSlot&) {}
        ScratchSlot& operator=(const ScratchSlot&) { return *this; }
        Scratch value;
    };
    mutable ScratchSlot scratch_;
};

} // namespace http
