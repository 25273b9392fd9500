#pragma once
// Little-endian, unpadded encoding of the few value kinds stored in model
// bytes: int32, IEEE double, one-byte booleans and counted double arrays.
// Values are assembled byte by byte, so the result is the same on every host.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace pexil {

class ByteWriter {
public:
    void write_ascii(std::string_view text) {
        for (char letter : text) bytes_.push_back(static_cast<uint8_t>(letter));
    }

    void write_int32(int32_t value) {
        const uint32_t bits = static_cast<uint32_t>(value);
        for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<uint8_t>(bits >> shift));
    }

    // The bit pattern is copied as it is: signed zeros and NaN payloads survive.
    void write_double(double value) {
        const uint64_t bits = std::bit_cast<uint64_t>(value);
        for (int shift = 0; shift < 64; shift += 8) bytes_.push_back(static_cast<uint8_t>(bits >> shift));
    }

    void write_bool(bool value) { bytes_.push_back(value ? 1 : 0); }

    // Element counts, node counts and the block length are int32 in the format.
    void write_count(size_t count) {
        if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
            throw std::length_error("model too large to serialize");
        }
        write_int32(static_cast<int32_t>(count));
    }

    void write_double_array(const std::vector<double>& values) {
        write_count(values.size());
        for (double value : values) write_double(value);
    }

    void append(const std::vector<uint8_t>& block) { bytes_.insert(bytes_.end(), block.begin(), block.end()); }

    std::vector<uint8_t> release() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
};

// Reads from untrusted data: every read is checked against the end of the data
// and fails with std::runtime_error(end_of_data_message) when it would pass it.
class ByteReader {
public:
    static constexpr size_t kInt32Size = 4;
    static constexpr size_t kDoubleSize = 8;
    static constexpr size_t kBoolSize = 1;

    ByteReader(std::span<const uint8_t> data, const char* end_of_data_message)
        : data_(data), end_of_data_message_(end_of_data_message) {}

    size_t position() const { return position_; }
    size_t remaining() const { return data_.size() - position_; }

    void skip(size_t count) {
        require(count);
        position_ += count;
    }

    int32_t read_int32() {
        require(kInt32Size);
        uint32_t bits = 0;
        for (size_t i = 0; i < kInt32Size; ++i) bits |= static_cast<uint32_t>(data_[position_ + i]) << (8 * i);
        position_ += kInt32Size;
        return static_cast<int32_t>(bits);
    }

    double read_double() {
        require(kDoubleSize);
        uint64_t bits = 0;
        for (size_t i = 0; i < kDoubleSize; ++i) bits |= static_cast<uint64_t>(data_[position_ + i]) << (8 * i);
        position_ += kDoubleSize;
        return std::bit_cast<double>(bits);
    }

    // Any nonzero byte is true, so data written by other writers still loads.
    bool read_bool() {
        require(kBoolSize);
        return data_[position_++] != 0;
    }

    // An element count, refused before anything is sized by it: a negative
    // count is the length error a vector of that size would raise, and a count
    // whose smallest possible encoding (min_element_size bytes per element)
    // cannot fit in what remains ends the read without allocating.
    size_t read_count(size_t min_element_size) {
        const int32_t count = read_int32();
        if (count < 0) throw std::length_error("vector too long");
        const size_t element_count = static_cast<size_t>(count);
        // element_count < 2^31 and min_element_size is small: no overflow.
        if (element_count * min_element_size > remaining()) fail();
        return element_count;
    }

    std::vector<double> read_double_array() {
        std::vector<double> values(read_count(kDoubleSize));
        for (double& value : values) value = read_double();
        return values;
    }

private:
    void require(size_t count) const {
        if (count > remaining()) fail();
    }

    [[noreturn]] void fail() const { throw std::runtime_error(end_of_data_message_); }

    std::span<const uint8_t> data_;
    const char* end_of_data_message_;
    size_t position_ = 0;
};

}  // namespace pexil
