#include "common/json_moving_parse.h"

#include <utility>
#include <vector>

namespace {

using nlohmann::json;

// Builds the document from the parser's events; the containers still open
// are on a stack, the last key read names where an object's next value goes.
class MovingDomBuilder {
public:
    MovingDomBuilder(json& root, const JsonReadLimits* limits) : root_(root), limits_(limits) {}

    bool null() { return add(nullptr) != nullptr; }
    bool boolean(bool value) { return add(value) != nullptr; }
    bool number_integer(json::number_integer_t value) { return add(value) != nullptr; }
    bool number_unsigned(json::number_unsigned_t value) { return add(value) != nullptr; }
    bool number_float(json::number_float_t value, const json::string_t& /*text*/) {
        return add(value) != nullptr;
    }
    bool string(json::string_t& value) { return add(std::move(value)) != nullptr; }
    bool binary(json::binary_t& value) { return add(json::binary(std::move(value))) != nullptr; }

    bool start_object(std::size_t /*size*/) {
        checkDepth();
        open_.push_back(add(json::object()));
        return true;
    }
    bool key(json::string_t& name) {
        // Like json::parse, a repeated key keeps the last value.
        slot_ = &(*open_.back())[std::move(name)];
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t /*size*/) {
        checkDepth();
        open_.push_back(add(json::array()));
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const Exception& error) {
        throw error;
    }

private:
    void checkDepth() const {
        if (limits_ != nullptr && open_.size() >= limits_->maxDepth) {
            limits_->onExceeded("depth");
        }
    }

    json* add(json value) {
        if (limits_ != nullptr && ++values_ > limits_->maxValues) {
            limits_->onExceeded("values");
        }
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& container = *open_.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }

    json& root_;
    const JsonReadLimits* limits_;
    size_t values_ = 0;
    std::vector<json*> open_;
    json* slot_ = nullptr;
};

}  // namespace

namespace {

json parseMoving(std::string_view text, const JsonReadLimits* limits) {
    json document;
    MovingDomBuilder builder(document, limits);
    json::sax_parse(text.begin(), text.end(), &builder);
    return document;
}

}  // namespace

nlohmann::json parseJsonMovingStrings(std::string_view text) {
    return parseMoving(text, nullptr);
}

nlohmann::json parseJsonMovingStrings(std::string_view text, const JsonReadLimits& limits) {
    return parseMoving(text, &limits);
}
