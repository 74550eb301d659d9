#include "parser/drawing.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "core/base64.hpp"
#include "parser/frames.hpp"

namespace corvane::parser {

using core::json::Json;

const std::vector<std::string_view> DRAW_STATUSES = {
    DRAW_DRAWN, DRAW_ENCRYPTED, DRAW_CORRUPT, DRAW_NO_SUCH_PAGE, DRAW_TIMED_OUT, DRAW_FAILED,
};

Json DrawRequest::to_dict() const {
    Json out = Json::object();
    out["path"] = path;
    out["page"] = page;
    out["passwords"] = passwords;
    return out;
}

DrawRequest DrawRequest::from_dict(const Json& value) {
    if (!value.is_object())
        throw std::invalid_argument("a draw request is not an object");
    for (const auto& [key, _] : value.items()) {
        if (key != "path" && key != "page" && key != "passwords")
            throw std::invalid_argument("a draw request has an unknown key");
    }
    DrawRequest request;
    auto path = value.find("path");
    if (path == value.end() || !path->is_string())
        throw std::invalid_argument("a draw request needs the text 'path'");
    request.path = path->get<std::string>();
    auto page = value.find("page");
    if (page == value.end() || !page->is_number_integer())
        throw std::invalid_argument("a draw request needs the whole number 'page'");
    const std::optional<int64_t> number = frames::whole_number(*page);
    if (!number || *number < INT32_MIN || *number > INT32_MAX)
        throw std::invalid_argument("a draw request's 'page' is out of range");
    request.page = static_cast<int>(*number);
    if (auto passwords = value.find("passwords"); passwords != value.end()) {
        if (!passwords->is_array())
            throw std::invalid_argument("a draw request's 'passwords' is not a list");
        for (const Json& item : *passwords) {
            if (!item.is_string())
                throw std::invalid_argument("a draw request's 'passwords' holds a non-text");
            request.passwords.push_back(item.get<std::string>());
        }
    }
    return request;
}

Json DrawOutcome::to_dict() const {
    Json out = Json::object();
    out["status"] = status;
    out["png"] = png ? Json(core::base64::encode(*png)) : Json(nullptr);
    out["page_count"] = page_count ? Json(*page_count) : Json(nullptr);
    out["error"] = error ? Json(*error) : Json(nullptr);
    return out;
}

double picture_scale(double width_points, double height_points) {
    double scale = PICTURE_DPI / 72.0;
    const double pixels = width_points * scale * height_points * scale;
    if (pixels > MAX_PICTURE_PIXELS)
        scale *= std::sqrt(MAX_PICTURE_PIXELS / pixels);
    return scale;
}

}  // namespace corvane::parser
