#pragma once

// For the C++ tests only: lets a test stand in for the encoders that this
// build lacks, and for the pause between watch passes. Nothing in the library
// includes this header, so every driver it makes calls the database's own
// insertion and sleeps for real.

#include <utility>

#include "kez/selvane_ingest.hpp"

namespace kez {

struct IngestTestSeam {
    static void set_text_sink(SelvaneIngest& driver, SelvaneIngest::TextSink sink) {
        driver.text_sink_ = std::move(sink);
    }
    static void set_image_sink(SelvaneIngest& driver, SelvaneIngest::ImageSink sink) {
        driver.image_sink_ = std::move(sink);
    }
    static void set_pause(SelvaneIngest& driver, SelvaneIngest::Pause pause) {
        driver.pause_ = std::move(pause);
    }
};

}  // namespace kez
