#pragma once

#include "input/InputFile.h"
#include "options/CommandLine.h"
#include "output/OutputFile.h"
#include "vostrel/Pipeline.h"
#include "vostrel/StatusLine.h"

#include <atomic>
#include <functional>
#include <string>

namespace vostrel {

// Converts one input into one output: opens the input, the encoders, the filters between them
// and the output file as the command line asks, then runs the pipeline.
class Transcoder {
public:
    // `stop` is raised from outside (a signal) to abandon the conversion.
    Transcoder(const CommandLine &commandLine, const std::atomic<bool> &stop);

    // Opens the input, the filters, the encoders and the output file.
    bool Open(std::string &error);
    // Converts; `report` is called on this thread at least every 250 ms and once at the end.
    // On failure the partial output is removed.
    bool Run(const std::function<void(const Status &)> &report, std::string &error) {
        return pipeline_.Run(report, error);
    }
    // Puts the converted output in place under its name; until then nobody sees it there.
    bool Commit(std::string &error) { return output_.Commit(error); }
    bool OutputKept() const { return output_.OutputKept(); }
    void KeepCompleteOutput(bool keep) { output_.KeepCompleteOutput(keep); }
    // Ends the input after `seconds` of media, as if the file ended there.
    void LimitInput(double seconds) { pipeline_.LimitInput(seconds); }
    // Before Open: the video decoder runs on one thread.
    void DecodeOnOneThread() { input_.DecodeOnOneThread(); }
    // Run failed on a damaged video that frame threads decoded: Pipeline::DamagedOnThreads.
    bool DamagedOnThreads() const { return pipeline_.DamagedOnThreads(); }

private:
    bool OpenVideoEncoder(std::string &error);
    bool OpenXvidEncoder(AVCodecContext &parameters, std::string &error);
    bool OpenAudioEncoder(std::string &error);
    bool BuildVideoFilters(const std::string &pixelFormat, AVRational frameRate,
                           std::string &error);
    bool BuildAudioFilters(std::string &error);
    bool AddOutputStreams(std::string &error);

    const CommandLine &commandLine_;
    const std::atomic<bool> &stop_;
    InputFile input_;
    OutputFile output_;
    ConversionStream video_;
    ConversionStream audio_;
    Pipeline pipeline_;
};

} // namespace vostrel
