#pragma once
// Block-wise conversion to 16000 Hz, shared by the resampling call and the
// media decoder module.
#include <soxr.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "file_transcription/media_decode.hpp"

namespace vellacor::file_transcription {

struct SoxrDeleter {
  void operator()(soxr* s) const { soxr_delete(s); }
};

// The conversion of resample_to_16k, fed piece by piece: whole blocks are
// converted as they fill, so a decoder never holds a track at its own rate.
class BlockResampler {
 public:
  static std::expected<BlockResampler, std::string> create(std::uint32_t rate) {
    if (rate == 0) return std::unexpected(std::string("Failed to create resampler: input rate is 0 Hz"));
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    std::unique_ptr<soxr, SoxrDeleter> resampler(
        soxr_create(static_cast<double>(rate), static_cast<double>(kTargetRate), 1, &error, &io, &quality, &runtime));
    if (error != nullptr || !resampler)
      return std::unexpected(
          fmt::format("Failed to create resampler: {}", error != nullptr ? error : "unknown error"));
    return BlockResampler(std::move(resampler), rate);
  }

  std::expected<void, std::string> push(std::span<const float> samples, std::vector<float>& out) {
    while (!samples.empty()) {
      const std::size_t take = std::min(kResampleBlock - pending_.size(), samples.size());
      pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
      samples = samples.subspan(take);
      if (pending_.size() < kResampleBlock) break;
      auto produced = process(pending_.data());
      if (!produced) return std::unexpected(produced.error());
      out.insert(out.end(), block_out_.begin(), block_out_.begin() + static_cast<std::ptrdiff_t>(*produced));
      pending_.clear();
    }
    return {};
  }

  // A final partial block is zero-padded and only its share of output kept.
  std::expected<void, std::string> finish(std::vector<float>& out) {
    const std::size_t rest = pending_.size();
    if (rest == 0) return {};
    pending_.resize(kResampleBlock, 0.0f);
    auto produced = process(pending_.data());
    if (!produced) return std::unexpected(produced.error());
    const std::size_t keep = std::min<std::size_t>(*produced, (rest * kTargetRate + rate_ - 1) / rate_);
    out.insert(out.end(), block_out_.begin(), block_out_.begin() + static_cast<std::ptrdiff_t>(keep));
    pending_.clear();
    return {};
  }

 private:
  BlockResampler(std::unique_ptr<soxr, SoxrDeleter> resampler, std::uint32_t rate)
      : resampler_(std::move(resampler)),
        rate_(rate),
        // Room for one block's output; soxr never yields more than its ratio
        // plus a little per call, so twice the block covers every rate down
        // to 8000 Hz.
        room_(kResampleBlock * kTargetRate / std::min<std::uint32_t>(rate, 8000) * 2 + 64),
        block_out_(room_) {
    pending_.reserve(kResampleBlock);
  }

  // One whole block in, all that block's output out.
  std::expected<std::size_t, std::string> process(const float* in) {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    while (consumed < kResampleBlock) {
      if (block_out_.size() - produced < kResampleBlock) block_out_.resize(block_out_.size() + room_);
      std::size_t in_done = 0;
      std::size_t out_done = 0;
      const soxr_error_t e = soxr_process(resampler_.get(), in + consumed, kResampleBlock - consumed, &in_done,
                                          block_out_.data() + produced, block_out_.size() - produced, &out_done);
      if (e != nullptr) return std::unexpected(fmt::format("Resample error: {}", e));
      consumed += in_done;
      produced += out_done;
      if (in_done == 0 && out_done == 0) break;
    }
    return produced;
  }

  std::unique_ptr<soxr, SoxrDeleter> resampler_;
  std::uint32_t rate_;
  std::size_t room_;
  std::vector<float> block_out_;
  std::vector<float> pending_;
};

}  // namespace vellacor::file_transcription
