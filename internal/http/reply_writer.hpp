// What a handler writes: header fields, a status, body bytes. It only collects them; the
// server frames and sends the reply once the handler returns. One writer is reused for many
// requests, so a warm writer allocates nothing; each I/O thread owns one and passes it down
// with every request. It holds the reply being written and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace http {

class ReplyWriter {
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
    // The same for bytes in pieces, as one write.
    void write(std::initializer_list<std::string_view> pieces);
    // The same for `size` bytes that `fill(char* to)` writes in place: a long body made from
    // other bytes (escaped, say) is written once, into room made for it once.
    template <class Fill> void writeInPlace(std::size_t size, Fill fill) {
        writeHeader(200);
        Content& c = now();
        const std::size_t at = c.body.size();
        c.body.resize(at + size);
        fill(c.body.data() + at);
        ++c.bodyWrites;
        c.mark = 0;
    }

    int status() const { return now().status == 0 ? 200 : now().status; }
    std::string_view body() const { return now().body; }
    std::size_t bodyWrites() const { return now().bodyWrites; }
    // The fields in the order they were set, each valid until the next change.
    std::size_t fieldCount() const { return now().fields.size(); }
    // The bytes of every name and value, for sizing a reply: more than the fields hold after
    // fields were replaced or deleted.
    std::size_t fieldBytes() const { return now().text.size(); }
    Field fieldAt(std::size_t i) const;

    // Forgets everything but the capacity, for the next request. The reply it held is kept
    // aside until the next reset(): see restorePrevious().
    void reset();
    // Nothing has been written since reset().
    bool isFresh() const;
    // A reply maker that would write the very same reply as the one before the last reset()
    // takes that one back whole instead; it tells them apart by a mark it put on its replies.
    // A mark stays on a reply until anything else is written to it; 0 is no mark.
    void setMark(std::uint64_t mark) { now().mark = mark; }
    std::uint64_t mark() const { return now().mark; }
    std::uint64_t previousMark() const { return before().mark; }
    // While isFresh(): makes the writer hold the reply before the last reset() again.
    void restorePrevious();
    // Frees the buffers that one large reply grew beyond what ordinary replies need; they grow
    // again only for the next such reply.
    void shrinkGrown();
    // The bytes its buffers hold, the reply kept aside included.
    std::size_t keptBytes() const;

    ReplyWriter() = default;
    // A copy holds the reply; the one kept aside stays behind.
    ReplyWriter(const ReplyWriter& other) { contents_[0] = other.now(); }
    ReplyWriter& operator=(const ReplyWriter& other) {
        if (this != &other) contents_[nowAt_] = other.now();
        return *this;
    }

    // Writers that hold the same fields, in the same order, the same status and the same body
    // make the same reply.
    bool operator==(const ReplyWriter& other) const;

  private:
    struct Slot {
        std::size_t nameAt, nameSize, valueAt, valueSize;
        bool operator==(const Slot&) const = default;
    };
    struct Content {
        std::string text; // names and values, back to back
        std::vector<Slot> fields;
        std::string body;
        int status = 0;
        std::size_t bodyWrites = 0;
        std::uint64_t mark = 0;

        void clear();
        void shrinkGrown();
    };
    std::size_t find(std::string_view name) const;

    // The reply being written, and the one before the last reset(): they trade places by index,
    // so that no bytes move.
    Content contents_[2];
    unsigned nowAt_ = 0;
    Content& now() { return contents_[nowAt_]; }
    const Content& now() const { return contents_[nowAt_]; }
    const Content& before() const { return contents_[nowAt_ ^ 1]; }
};

// Whether one large reply grew `buffer` beyond what ordinary replies need; the rule for every
// buffer that answering reuses.
bool isGrown(const std::string& buffer);
// Frees `buffer` if it has grown so; it grows again only for the next such reply.
void shrinkIfGrown(std::string& buffer);
void shrinkIfGrown(std::vector<std::size_t>& buffer);

} // namespace http
