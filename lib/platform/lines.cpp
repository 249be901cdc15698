// lines.cpp - make_line: host lines wired into the machine's poll set and event scheduler.
#include "lines.h"
#include "lines_host.h"

namespace pc {

namespace {

// Adapts a Machine to the LineHost interface, so that line code gets its poll set, clock and event
// scheduler without naming the machine itself. The functions below make one adapter per call and
// hand it to the builder or the trace wrapper as a shared pointer. The adapter holds a plain
// reference, so the machine must outlive whatever still calls through it.
class MachineLineHost final : public lines::LineHost {
  public:
    explicit MachineLineHost(Machine& machine) : machine_(machine) {}
    void add_source(HostSource* source) override { machine_.add_host_source(source); }
    void remove_source(HostSource* source) override { machine_.remove_host_source(source); }
    std::uint64_t now_ns() const override { return machine_.now_ns(); }
    EventId schedule(std::uint64_t at_ns, std::function<void()> action) override {
        return machine_.schedule(at_ns, std::move(action));
    }
    void cancel(EventId id) override { machine_.cancel(id); }

  private:
    Machine& machine_;
};

} // namespace

std::unique_ptr<Line> make_line(Machine& machine, int com, const std::string& spec,
                                std::string& error) {
    // Any number outside 1 to 4 gives an empty label; the overload without a COM number relies on
    // this by passing 0.
    std::string label = com >= 1 && com <= 4 ? "COM" + std::to_string(com) : std::string();
    return lines::build_line(std::make_shared<MachineLineHost>(machine), label, spec, error);
}

std::unique_ptr<Line> make_line(Machine& machine, const std::string& spec, std::string& error) {
    return make_line(machine, 0, spec, error);
}

std::unique_ptr<Line> trace_line(Machine& machine, int com, std::unique_ptr<Line> line,
                                 std::shared_ptr<TraceFile> trace) {
    return lines::wrap_trace(std::move(trace), com, std::move(line),
                             std::make_shared<MachineLineHost>(machine),
                             machine.config().clock == ClockKind::real);
}

} // namespace pc
