/*
 * Wraps the store's plain task structs as payloads of the task library, so that code holding a
 * TaskArgs, TaskResult or TaskUpdate can write, print and identify them without knowing the
 * struct. StorePayload forwards each virtual call to the struct's own JSON and debug functions.
 * Payloads arise in two ways: from text, through the readers handed over in the registrar array
 * during static initialization, or from a value, through the make functions. The tool table at the
 * end adds readers that turn text into its various written forms.
 */
#include "quorel_store/task_payloads.hpp"

#include <string>
#include <typeinfo>
#include <utility>

#include "quorel_store/model.hpp"
#include "quorel_store/model_types.hpp"
#include "quorel_sys/utf8.hpp"
#include "quorel_task/request.hpp"

// Executables that link the store keep this file's registrations: the store's
// link options name this symbol as undefined, so the linker always takes this
// object from the library, although nothing calls into it.
extern "C" const int quorel_store_task_payloads = 0;

namespace quorel_store {
namespace {

using quorel_task::Affinity;
using quorel_task::Family;

// The primary template compiles for every T, so a payload type without its own specialization
// causes no compile error and simply gets this fallback as its name. Add the specialization
// together with the registrar entry.
template <typename T>
constexpr std::string_view kPayloadName = "";
// One constant serves both directions: type_name() reports it and the registrars attach the reader
// to it. Changing a spelling here therefore changes both at once, and the two cannot drift apart.
template <> constexpr std::string_view kPayloadName<ExportVideoTaskArgs> = "ExportVideoTaskArgs";
template <> constexpr std::string_view kPayloadName<ExportVideoTaskResult> = "ExportVideoTaskResult";
template <> constexpr std::string_view kPayloadName<ExportVideoTaskUpdate> = "ExportVideoTaskUpdate";
template <> constexpr std::string_view kPayloadName<ExportTimelineTaskArgs> = "ExportTimelineTaskArgs";
template <> constexpr std::string_view kPayloadName<ExportTimelineTaskResult> = "ExportTimelineTaskResult";
template <> constexpr std::string_view kPayloadName<ExportTimelineTaskUpdate> = "ExportTimelineTaskUpdate";
template <> constexpr std::string_view kPayloadName<ExportRecordingsTaskArgs> = "ExportRecordingsTaskArgs";
template <> constexpr std::string_view kPayloadName<ExportRecordingsTaskResult> = "ExportRecordingsTaskResult";
template <> constexpr std::string_view kPayloadName<ExportRecordingsTaskUpdate> = "ExportRecordingsTaskUpdate";
template <> constexpr std::string_view kPayloadName<ComputeThumbnailTaskArgs> = "ComputeThumbnailTaskArgs";
template <> constexpr std::string_view kPayloadName<ComputeThumbnailTaskResult> = "ComputeThumbnailTaskResult";
template <> constexpr std::string_view kPayloadName<ComputeThumbnailTaskUpdate> = "ComputeThumbnailTaskUpdate";
template <> constexpr std::string_view kPayloadName<ComputeWaveformTaskArgs> = "ComputeWaveformTaskArgs";
template <> constexpr std::string_view kPayloadName<ComputeWaveformTaskResult> = "ComputeWaveformTaskResult";
template <> constexpr std::string_view kPayloadName<ComputeWaveformTaskUpdate> = "ComputeWaveformTaskUpdate";
template <> constexpr std::string_view kPayloadName<SourceThumbnailTaskArgs> = "SourceThumbnailTaskArgs";
template <> constexpr std::string_view kPayloadName<SourceThumbnailTaskResult> = "SourceThumbnailTaskResult";
template <> constexpr std::string_view kPayloadName<SourceThumbnailTaskUpdate> = "SourceThumbnailTaskUpdate";
template <> constexpr std::string_view kPayloadName<RecoverMediaTaskArgs> = "RecoverMediaTaskArgs";
template <> constexpr std::string_view kPayloadName<RecoverMediaTaskResult> = "RecoverMediaTaskResult";
template <> constexpr std::string_view kPayloadName<RecoverMediaTaskUpdate> = "RecoverMediaTaskUpdate";
template <> constexpr std::string_view kPayloadName<TranscribeMediaTaskArgs> = "TranscribeMediaTaskArgs";
template <> constexpr std::string_view kPayloadName<TranscribeMediaTaskResult> = "TranscribeMediaTaskResult";
template <> constexpr std::string_view kPayloadName<TranscribeMediaTaskUpdate> = "TranscribeMediaTaskUpdate";
template <> constexpr std::string_view kPayloadName<CheckPermissionsTaskArgs> = "CheckPermissionsTaskArgs";
template <> constexpr std::string_view kPayloadName<CheckPermissionsTaskResult> = "CheckPermissionsTaskResult";
template <> constexpr std::string_view kPayloadName<CheckPermissionsTaskUpdate> = "CheckPermissionsTaskUpdate";
template <> constexpr std::string_view kPayloadName<RequestPermissionsTaskArgs> = "RequestPermissionsTaskArgs";
template <> constexpr std::string_view kPayloadName<RequestPermissionsTaskResult> = "RequestPermissionsTaskResult";
template <> constexpr std::string_view kPayloadName<RequestPermissionsTaskUpdate> = "RequestPermissionsTaskUpdate";

// Gives two pairs: the kind set to "true" and the project's id. For kind "export_video" and a
// project with id "p1" they are {"export_video", "true"} and {"project", "p1"}, so exports of one
// kind differ in affinity only by project.
Affinity export_affinity(std::string_view kind, const Project& project) {
    return Affinity{{std::string(kind), "true"}, {"project", project.id}};
}

// ArgsPayload picks among these overloads by its struct type, and a struct without one fails to
// compile there. They must be declared before ArgsPayload: they sit in an unnamed namespace, which
// argument-dependent lookup does not search, so only the ordinary lookup at the template's
// definition finds them.
Affinity affinity_of(const ExportVideoTaskArgs& args) { return export_affinity("export_video", args.project); }
Affinity affinity_of(const ExportTimelineTaskArgs& args) { return export_affinity("export_timeline", args.project); }
Affinity affinity_of(const ExportRecordingsTaskArgs& args) {
    return export_affinity("export_recordings", args.project);
}
// The argument's content is ignored here and in the next three overloads, so all tasks of one such
// kind have the same affinity.
Affinity affinity_of(const RequestPermissionsTaskArgs&) { return Affinity{{"request_permissions", "true"}}; }
Affinity affinity_of(const CheckPermissionsTaskArgs&) { return Affinity{{"check_permissions", "true"}}; }
Affinity affinity_of(const SourceThumbnailTaskArgs&) { return Affinity{{"source_thumbnail", "true"}}; }
Affinity affinity_of(const TranscribeMediaTaskArgs&) { return Affinity{{"transcribe_media", "true"}}; }
// Work on one file stays with the workers of that file.
Affinity affinity_of(const ComputeThumbnailTaskArgs& args) {
    // Two tasks match when their converted path texts are equal. Nothing here resolves the path,
    // so one file reached by two spellings counts as two.
    return Affinity{{"compute_thumbnail", quorel_sys::to_utf8_lossy(args.path.text)}};
}
// The key differs from the thumbnail's, so a thumbnail task and a waveform task on the same file
// still have different affinities.
Affinity affinity_of(const ComputeWaveformTaskArgs& args) {
    return Affinity{{"compute_waveform", quorel_sys::to_utf8_lossy(args.path.text)}};
}
Affinity affinity_of(const RecoverMediaTaskArgs& args) {
    return Affinity{{"recover_media", quorel_sys::to_utf8_lossy(args.path.text)}};
}

// The value's text, from outside the payload class, whose own `write_debug`
// would hide the value's: those are hidden friends, which only an unqualified
// call reaches.
template <typename T>
void debug_text(std::string& out, const T& value) {
    write_debug(out, value);
}

// A value of the schema as a payload of a family.
template <typename T, typename Base>
class StorePayload : public Base {
public:
    using Value = T;

    // Takes the value by copy or move and then moves it in, so a caller that passes an rvalue pays
    // for no copy. ArgsPayload inherits this constructor.
    explicit StorePayload(T value) : value_(std::move(value)) {}

    void write(quorel_json::Writer& writer) const override { write_json(writer, value_); }
    // Reports the wrapped struct, not the payload class. This is what tells a holder of the base
    // class which type the untyped pointer from value() may be cast to.
    const std::type_info& type() const override { return typeid(T); }
    std::string_view type_name() const override { return kPayloadName<T>; }
    void write_debug(std::string& out) const override { debug_text(out, value_); }
    // The pointer refers to the member itself, so it is valid only while the payload lives.
    // Compare type() with the wanted type before casting it.
    const void* value() const override { return &value_; }

protected:
    // Protected rather than private because ArgsPayload computes its affinity from it.
    T value_;
};

// Arguments need a class of their own because they alone override affinity(); results and updates
// add nothing to StorePayload and are plain aliases of it.
template <typename T>
class ArgsPayload final : public StorePayload<T, quorel_task::TaskArgs> {
public:
    using StorePayload<T, quorel_task::TaskArgs>::StorePayload;
    // The base class depends on T, so without this-> the compiler would not look for value_ there.
    Affinity affinity() const override { return affinity_of(this->value_); }
};

template <typename T>
using ResultPayload = StorePayload<T, quorel_task::TaskResult>;
template <typename T>
using UpdatePayload = StorePayload<T, quorel_task::TaskUpdate>;

// The payload's own entries are its own form: a record's fields, an
// enumeration's one member.
template <typename Payload>
quorel_json::Status read_entries(quorel_json::Source& entries, bool, std::unique_ptr<quorel_task::TaskPayload>& out) {
    // Value-initialized, so that a plain member which the reader leaves alone holds zero or its
    // default instead of an indeterminate value.
    typename Payload::Value value{};
    auto status = read_json(entries, value);
    if (!status.has_value()) {
        // Leaves before out is assigned: after a failed read the caller's pointer still holds what
        // it held before, and the partly filled value is dropped.
        return status;
    }
    // The concrete payload type is known only here; the caller receives it as a TaskPayload.
    // Assigning also destroys any payload that out owned earlier.
    out = std::make_unique<Payload>(std::move(value));
    return {};
}

// Instantiating read_entries for each struct yields functions of one common signature, so a plain
// function pointer can stand for every type. For ExportVideoTaskArgs the entry holds Family::Args,
// the name "ExportVideoTaskArgs" and a reader that creates an ArgsPayload of that struct.
template <typename T>
quorel_task::Registrar args_registrar() {
    return {Family::Args, kPayloadName<T>, &read_entries<ArgsPayload<T>>};
}
// The family and the payload alias must agree. The reader hands its result over as a TaskPayload,
// so the compiler would not notice a Family::Result entry whose reader builds an update.
template <typename T>
quorel_task::Registrar result_registrar() {
    return {Family::Result, kPayloadName<T>, &read_entries<ResultPayload<T>>};
}
template <typename T>
quorel_task::Registrar update_registrar() {
    return {Family::Update, kPayloadName<T>, &read_entries<UpdatePayload<T>>};
}

// Nothing in this file reads the array; it exists for the construction of its elements during
// static initialization. Static initializers in other source files have no guaranteed order
// relative to it, so they must not count on these entries. A new task needs one line in each of
// the three groups.
const quorel_task::Registrar kTaskPayloadRegistrars[] = {
    args_registrar<ExportVideoTaskArgs>(),
    args_registrar<ExportTimelineTaskArgs>(),
    args_registrar<ExportRecordingsTaskArgs>(),
    args_registrar<ComputeThumbnailTaskArgs>(),
    args_registrar<ComputeWaveformTaskArgs>(),
    args_registrar<SourceThumbnailTaskArgs>(),
    args_registrar<RecoverMediaTaskArgs>(),
    args_registrar<TranscribeMediaTaskArgs>(),
    args_registrar<CheckPermissionsTaskArgs>(),
    args_registrar<RequestPermissionsTaskArgs>(),
    result_registrar<ExportVideoTaskResult>(),
    result_registrar<ExportTimelineTaskResult>(),
    result_registrar<ExportRecordingsTaskResult>(),
    result_registrar<ComputeThumbnailTaskResult>(),
    result_registrar<ComputeWaveformTaskResult>(),
    result_registrar<SourceThumbnailTaskResult>(),
    result_registrar<RecoverMediaTaskResult>(),
    result_registrar<TranscribeMediaTaskResult>(),
    result_registrar<CheckPermissionsTaskResult>(),
    result_registrar<RequestPermissionsTaskResult>(),
    update_registrar<ExportVideoTaskUpdate>(),
    update_registrar<ExportTimelineTaskUpdate>(),
    update_registrar<ExportRecordingsTaskUpdate>(),
    update_registrar<ComputeThumbnailTaskUpdate>(),
    update_registrar<ComputeWaveformTaskUpdate>(),
    update_registrar<SourceThumbnailTaskUpdate>(),
    update_registrar<RecoverMediaTaskUpdate>(),
    update_registrar<TranscribeMediaTaskUpdate>(),
    update_registrar<CheckPermissionsTaskUpdate>(),
    update_registrar<RequestPermissionsTaskUpdate>(),
};

// The three callbacks share one local pointer: the first fills it from the source, the other two
// write and print what it then holds. They capture it by reference, so they are usable only until
// this function returns.
template <Family F>
quorel_json::Result<quorel_json::TypeForms> read_payload_forms(std::string_view text, quorel_json::ReadFrom from) {
    // Starts out null, and the write and debug callbacks dereference it unchecked. They rely on
    // running only after a read that succeeded and stored a payload.
    std::unique_ptr<quorel_task::TaskPayload> payload;
    return read_forms(
        text, from, [&payload](quorel_json::Source& source) { return quorel_task::read_payload(source, F, payload); },
        [&payload](quorel_json::Writer& writer) { quorel_task::write_payload(writer, *payload); },
        [&payload](std::string& out) { payload->write_debug(out); });
}

}  // namespace

// The payload templates are local to this file, so these functions are how other code wraps a
// value. Each use defines one overload, selected by the struct type: the first line below becomes
// make_args(ExportVideoTaskArgs), returning a unique_ptr to TaskArgs.
#define QUOREL_MAKE(function, Base, Payload, T) \
    std::unique_ptr<quorel_task::Base> function(T value) { return std::make_unique<Payload<T>>(std::move(value)); }

// Arguments and results have an overload for all ten tasks. Updates have one only for the three
// exports, media recovery and transcription; the other five update types are registered for
// reading but get no make_update here.
QUOREL_MAKE(make_args, TaskArgs, ArgsPayload, ExportVideoTaskArgs)
QUOREL_MAKE(make_args, TaskArgs, ArgsPayload, ExportTimelineTaskArgs)
QUOREL_MAKE(make_args, TaskArgs, ArgsPayload, ExportRecordingsTaskArgs)
QUOREL_MAKE(make_args, TaskArgs, ArgsPayload, ComputeThumbnailTaskArgs)
QUOREL_MAKE(make_args, TaskArgs, ArgsPayload, ComputeWaveformTaskArgs)
QUOREL_MAKE(make_args, TaskArgs, ArgsPayload, SourceThumbnailTaskArgs)
QUOREL_MAKE(make_args, TaskArgs, ArgsPayload, RecoverMediaTaskArgs)
QUOREL_MAKE(make_args, TaskArgs, ArgsPayload, TranscribeMediaTaskArgs)
QUOREL_MAKE(make_args, TaskArgs, ArgsPayload, CheckPermissionsTaskArgs)
QUOREL_MAKE(make_args, TaskArgs, ArgsPayload, RequestPermissionsTaskArgs)
QUOREL_MAKE(make_result, TaskResult, ResultPayload, ExportVideoTaskResult)
QUOREL_MAKE(make_result, TaskResult, ResultPayload, ExportTimelineTaskResult)
QUOREL_MAKE(make_result, TaskResult, ResultPayload, ExportRecordingsTaskResult)
QUOREL_MAKE(make_result, TaskResult, ResultPayload, ComputeThumbnailTaskResult)
QUOREL_MAKE(make_result, TaskResult, ResultPayload, ComputeWaveformTaskResult)
QUOREL_MAKE(make_result, TaskResult, ResultPayload, SourceThumbnailTaskResult)
QUOREL_MAKE(make_result, TaskResult, ResultPayload, RecoverMediaTaskResult)
QUOREL_MAKE(make_result, TaskResult, ResultPayload, TranscribeMediaTaskResult)
QUOREL_MAKE(make_result, TaskResult, ResultPayload, CheckPermissionsTaskResult)
QUOREL_MAKE(make_result, TaskResult, ResultPayload, RequestPermissionsTaskResult)
QUOREL_MAKE(make_update, TaskUpdate, UpdatePayload, ExportVideoTaskUpdate)
QUOREL_MAKE(make_update, TaskUpdate, UpdatePayload, ExportTimelineTaskUpdate)
QUOREL_MAKE(make_update, TaskUpdate, UpdatePayload, ExportRecordingsTaskUpdate)
QUOREL_MAKE(make_update, TaskUpdate, UpdatePayload, RecoverMediaTaskUpdate)
QUOREL_MAKE(make_update, TaskUpdate, UpdatePayload, TranscribeMediaTaskUpdate)

#undef QUOREL_MAKE

std::span<const quorel_json::ToolType> task_tool_types() {
    // Static because the returned span owns nothing and must stay valid after the call. The three
    // payload families go through read_payload_forms, since their concrete type is known only from
    // the text; the other four entries are fixed types.
    static const quorel_json::ToolType types[] = {
        {"TaskArgs", &read_payload_forms<Family::Args>},
        {"TaskError", &read_model_forms<quorel_task::TaskError>},
        {"TaskPriority", &read_model_forms<quorel_task::TaskPriority>},
        {"TaskRequest", &read_model_forms<quorel_task::TaskRequest>},
        {"TaskResult", &read_payload_forms<Family::Result>},
        {"TaskUpdate", &read_payload_forms<Family::Update>},
        {"VoidTaskUpdate", &read_model_forms<quorel_task::VoidTaskUpdate>},
    };
    return types;
}

}  // namespace quorel_store
