#pragma once
// An OCR engine for tests of what page reading does with OCR: it reads a
// fixed text (or fails) and records the pictures it was given.

#include <stdexcept>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "parser/ocr.hpp"

namespace corvane::test {

class FakeOcr : public parser::OcrEngine {
public:
    // Words of `text` split at spaces, each at pixel (100 + 60 * i, 200),
    // 50 by 20 pixels, confidence 80.
    void reads(std::string text) { m_text = std::move(text); }
    void fails(std::string message) { m_failure = std::move(message); }

    parser::OcrResult read(const parser::GreyImage& image, double points_per_pixel) override {
        ++m_calls;
        m_images.push_back(image);
        m_scales.push_back(points_per_pixel);
        if (!m_failure.empty())
            throw std::runtime_error(m_failure);
        parser::OcrResult result;
        double left = 100;
        for (const std::string& word : core::text::split(m_text, ' ')) {
            if (word.empty())
                continue;
            result.words.push_back(parser::Word{word, left * points_per_pixel,
                                                (left + 50) * points_per_pixel,
                                                200 * points_per_pixel, 220 * points_per_pixel});
            left += 60;
        }
        if (!result.words.empty())
            result.confidence = 80.0;
        return result;
    }

    int calls() const { return m_calls; }
    const parser::GreyImage& last_image() const { return m_images.back(); }
    double last_points_per_pixel() const { return m_scales.back(); }
    const std::vector<parser::GreyImage>& images() const { return m_images; }

private:
    std::string m_text;
    std::string m_failure;
    int m_calls = 0;
    std::vector<parser::GreyImage> m_images;
    std::vector<double> m_scales;
};

}  // namespace corvane::test
