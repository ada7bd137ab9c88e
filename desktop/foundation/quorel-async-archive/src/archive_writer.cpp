/*
 * Turns files on disk into one ZIP stream, compressing each with zlib and closing with a directory
 * of all entries. `collect_files` lists a folder and names what it finds; the calls that add files
 * all end in `add_entry`, which writes the entry and keeps a record of it. `finish` turns those
 * records into the central directory and the end records, so it must be the last call on a writer.
 * All output passes through `State`, whose buffer batches the writes and whose running offset
 * supplies the positions stored in the archive.
 */
#include "quorel_async_archive/archive_writer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <string>
#include <cerrno>
#include <system_error>
#include <utility>

#include "quorel_sys/error_text.hpp"
#include "quorel_sys/file.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_sys/utf8.hpp"

namespace quorel_async_archive {
namespace {

constexpr std::size_t kCopyBufferSize = 8192;
constexpr int kDeflateLevel = 6;

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kDataDescriptorSignature = 0x08074b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;

// Zip64 is needed to read the sizes of a streamed entry, whose size is not
// known when its local header is written.
constexpr std::uint16_t kVersion = 45;
// Bit 3: sizes and CRC follow the data; bit 11: the name is UTF-8.
constexpr std::uint16_t kFlags = 0x0008 | 0x0800;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
// All ones in a size, offset or count field sends the reader to the matching Zip64 field for the
// real value.
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::uint16_t kMax16 = 0xFFFF;

Error os_error(int error_number) { return Error{quorel_sys::errno_text(error_number)}; }

// ZIP numbers are little-endian. Writing them byte by byte gives the same result on every host:
// 0x04034b50 comes out as 50 4b 03 04.
void put16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}
void put32(std::string& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(value >> 16));
}
void put64(std::string& out, std::uint64_t value) {
    put32(out, static_cast<std::uint32_t>(value & kMax32));
    put32(out, static_cast<std::uint32_t>(value >> 32));
}

// What the central directory needs to know about an entry once its data has been written. `offset`
// is where its local header begins, counted from the start of the archive.
struct CentralRecord {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t offset = 0;
};

std::string joined_name(std::string_view prefix, const std::filesystem::path& entry) {
    std::string name = entry_part(quorel_sys::file_name_text(entry));
    return prefix.empty() ? name : std::string(prefix) + "/" + name;
}

// Goes down one level per call, handing the joined name on as the next prefix, so "logs" and a
// subfolder "old" give names such as "logs/old/a.txt". The first failure at any depth ends the
// whole walk.
std::expected<void, Error> collect_into(const std::filesystem::path& folder, std::string_view prefix,
                                        std::vector<CollectedFile>& files) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    const std::filesystem::directory_iterator end;
    // Errors from opening the folder and from each step land in `error`, which ends the loop and
    // is reported after it.
    for (; !error && it != end; it.increment(error)) {
        // Links are never followed: the archive may be uploaded, so it must
        // hold only what lies inside the folder.
        const std::filesystem::file_status status = it->symlink_status(error);
        if (error) {
            break;
        }
        std::string name = joined_name(prefix, it->path());
        // Links, sockets, pipes and devices match neither branch and are left out without an
        // error.
        if (std::filesystem::is_regular_file(status)) {
            files.push_back({it->path(), std::move(name)});
        } else if (std::filesystem::is_directory(status)) {
            if (auto nested = collect_into(it->path(), name, files); !nested) {
                return nested;
            }
        }
    }
    if (error) {
        return std::unexpected(Error{error.message()});
    }
    return {};
}

// This check follows links, so the top folder may itself be a link, although links below it are
// skipped. A path that does not exist gets the same message.
std::expected<void, Error> require_directory(const std::filesystem::path& folder) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        return std::unexpected(Error{"Path is not a directory: " + folder.string()});
    }
    return {};
}

}  // namespace

std::string entry_part(std::string_view name) {
    // Only a whole name of one or two dots is replaced; "..a" stays as it is, while "a\b" becomes
    // "a_b".
    if (name == "." || name == "..") {
        return "_";
    }
    std::string part(name);
    for (char& c : part) {
        if (c == '/' || c == '\\') {
            c = '_';
        }
    }
    return part;
}

struct ArchiveWriter::State {
    explicit State(int fd) : file(fd) {}

    // Output goes through one buffer, written out when full and at the end.
    std::expected<void, Error> write(std::string_view bytes) {
        pending.append(bytes);
        offset += bytes.size();
        // The buffer may pass 64 KiB by the size of the last piece, since it is checked after the
        // append.
        return pending.size() >= 64 * 1024 ? drain() : std::expected<void, Error>{};
    }

    std::expected<void, Error> drain() {
        if (std::error_code error = quorel_sys::write_all(file.get(), pending)) {
            return std::unexpected(Error{error.message()});
        }
        // Cleared only after a successful write.
        pending.clear();
        return {};
    }

    quorel_sys::Fd file;
    std::string pending;
    // Counts bytes when they are handed to `write`, not when they reach the file, so positions are
    // right while data is still pending.
    std::uint64_t offset = 0;
    std::vector<CentralRecord> records;
};

ArchiveWriter::ArchiveWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The move operations and the destructor are defaulted here and not in the header, because
// `unique_ptr` needs the complete `State` to delete it.
ArchiveWriter::ArchiveWriter(ArchiveWriter&&) noexcept = default;
ArchiveWriter& ArchiveWriter::operator=(ArchiveWriter&&) noexcept = default;
ArchiveWriter::~ArchiveWriter() = default;

std::expected<ArchiveWriter, Error> ArchiveWriter::create(const std::filesystem::path& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd == -1) {
        return std::unexpected(os_error(errno));
    }
    return ArchiveWriter(std::make_unique<State>(fd));
}

ArchiveWriter ArchiveWriter::create(quorel_sys::Fd file) {
    // `release` gives up the descriptor, so that only the new `State` closes it. Offsets start at
    // 0 here too, and so count from the archive's first byte.
    return ArchiveWriter(std::make_unique<State>(file.release()));
}

std::expected<void, Error> ArchiveWriter::add_file(const std::filesystem::path& file, std::string_view entry_name) {
    // A link the caller names directly is followed, unlike one found in a collected folder.
    return add_entry(file, entry_name, true);
}

std::expected<void, Error> ArchiveWriter::add_collected_file(const CollectedFile& file) {
    return add_entry(file.path, file.name, false);
}

std::expected<void, Error> ArchiveWriter::add_entry(const std::filesystem::path& file, std::string_view entry_name,
                                                    bool follow_links) {
    // The headers hold the name's length in 16 bits; a longer name would be
    // cut short in the length field and the archive unreadable after it.
    if (entry_name.size() > kMax16) {
        return std::unexpected(
            Error{"Entry name is too long for a ZIP archive (" + std::to_string(entry_name.size()) + " bytes)"});
    }
    // Opened before anything is written, so a file that cannot be opened leaves the archive as it
    // was. With O_NOFOLLOW the open fails if the path's last component is a link.
    quorel_sys::Fd input(open(file.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW)));
    if (!input.valid()) {
        return std::unexpected(os_error(errno));
    }
    State& out = *state_;
    // The offset is taken before the header goes out, so it points at the header itself.
    CentralRecord record{std::string(entry_name), 0, 0, 0, out.offset};

    std::string header;
    put32(header, kLocalHeaderSignature);
    put16(header, kVersion);
    put16(header, kFlags);
    put16(header, kMethodDeflate);
    put16(header, 0);       // time
    put16(header, 0);       // date
    put32(header, 0);       // CRC-32, in the data descriptor
    put32(header, kMax32);  // sizes, in the Zip64 data descriptor
    put32(header, kMax32);
    // The length check at the top keeps this cast from losing bits.
    put16(header, static_cast<std::uint16_t>(record.name.size()));
    // The extra field takes 20 bytes: a 4-byte head and two 8-byte sizes, which stay zero here
    // because the descriptor brings the real ones.
    put16(header, 20);
    header += record.name;
    put16(header, kZip64ExtraId);
    put16(header, 16);
    put64(header, 0);
    put64(header, 0);
    if (auto written = out.write(header); !written) {
        return written;
    }

    z_stream stream{};
    // Negative window bits ask zlib for raw deflate data without its own header and checksum,
    // which is the form a ZIP entry holds.
    if (deflateInit2(&stream, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::unexpected(Error{"Failed to start the deflate compressor"});
    }
    // Frees the compressor on every way out of the function, the early error returns included. It
    // is declared after the successful init, so it never ends a stream that was not started.
    struct EndDeflate {
        z_stream* stream;
        ~EndDeflate() { deflateEnd(stream); }
    } end_deflate{&stream};

    std::array<unsigned char, kCopyBufferSize> input_buffer;
    std::array<unsigned char, kCopyBufferSize> output_buffer;
    uLong crc = crc32(0, nullptr, 0);
    int flush = Z_NO_FLUSH;
    // Reads until end of file, which takes one extra pass: 20,000 bytes arrive as 8192, 8192, 3616
    // and 0. An empty file goes straight to the last pass and still gets a valid, empty deflate
    // stream.
    while (flush != Z_FINISH) {
        const ssize_t count = read(input.get(), input_buffer.data(), input_buffer.size());
        if (count < 0) {
            if (errno == EINTR) {
                // An interrupted read is tried again with nothing counted.
                continue;
            }
            return std::unexpected(os_error(errno));
        }
        if (count == 0) {
            flush = Z_FINISH;
        }
        // At the end of the file the count is 0, which leaves the checksum unchanged.
        crc = crc32(crc, input_buffer.data(), static_cast<uInt>(count));
        record.uncompressed_size += static_cast<std::uint64_t>(count);
        stream.next_in = input_buffer.data();
        stream.avail_in = static_cast<uInt>(count);
        // A completely filled output buffer may mean that more is waiting, so deflate runs again
        // until it leaves room. By then all the input is used up, and on the last pass the stream
        // is complete.
        do {
            stream.next_out = output_buffer.data();
            stream.avail_out = static_cast<uInt>(output_buffer.size());
            deflate(&stream, flush);
            const std::size_t produced = output_buffer.size() - stream.avail_out;
            record.compressed_size += produced;
            if (auto written = out.write({reinterpret_cast<const char*>(output_buffer.data()), produced}); !written) {
                return written;
            }
        } while (stream.avail_out == 0);
    }
    record.crc = static_cast<std::uint32_t>(crc);

    std::string descriptor;
    put32(descriptor, kDataDescriptorSignature);
    put32(descriptor, record.crc);
    // Sizes take 8 bytes here because the local header has a Zip64 extra field, and the compressed
    // one comes first.
    put64(descriptor, record.compressed_size);
    put64(descriptor, record.uncompressed_size);
    if (auto written = out.write(descriptor); !written) {
        return written;
    }
    // Recorded only once the entry is complete. A file that fails midway leaves bytes in the
    // output, but the directory does not list it.
    out.records.push_back(std::move(record));
    return {};
}

std::expected<void, Error> ArchiveWriter::add_file_to_folder(const std::filesystem::path& file,
                                                             std::string_view folder_name) {
    // The last component, ignoring trailing separators and "." parts; a path
    // that ends in ".." or is only a root has none.
    std::filesystem::path last;
    // Walks the parts because `filename()` is empty after a trailing separator: "logs/run/" and
    // "logs/run/." both give "run".
    for (const std::filesystem::path& part : file) {
        if (!part.empty() && part != ".") {
            last = part;
        }
    }
    if (last.empty() || last == ".." || last == file.root_path() || last == "/") {
        return std::unexpected(Error{"Path has no file name"});
    }
    return add_file(file, std::string(folder_name) + "/" + entry_part(quorel_sys::to_utf8_lossy(last.native())));
}

std::expected<void, Error> ArchiveWriter::add_directory(const std::filesystem::path& folder,
                                                        std::string_view folder_name) {
    // The whole folder is listed before the first entry is written, so a failed listing adds
    // nothing to the archive.
    auto files = TRY(collect_files(folder, folder_name));
    for (const CollectedFile& file : files) {
        if (auto added = add_collected_file(file); !added) {
            return added;
        }
    }
    return {};
}

// Callable only on an rvalue, as in `std::move(writer).finish()`, which marks the writer as used
// up.
std::expected<void, Error> ArchiveWriter::finish() && {
    State& out = *state_;
    const std::uint64_t directory_offset = out.offset;
    for (const CentralRecord& record : out.records) {
        std::string header;
        put32(header, kCentralHeaderSignature);
        put16(header, kVersion);  // made by: MS-DOS host, so no Unix attributes are implied
        put16(header, kVersion);
        put16(header, kFlags);
        put16(header, kMethodDeflate);
        put16(header, 0);
        put16(header, 0);
        put32(header, record.crc);
        put32(header, kMax32);
        put32(header, kMax32);
        put16(header, static_cast<std::uint16_t>(record.name.size()));
        // Here the extra field is 28 bytes: a 4-byte head and three 8-byte values, one for each
        // field set to all ones.
        put16(header, 28);
        put16(header, 0);  // comment
        put16(header, 0);  // disk
        put16(header, 0);  // internal attributes
        put32(header, 0);  // external attributes
        put32(header, kMax32);
        header += record.name;
        put16(header, kZip64ExtraId);
        put16(header, 24);
        // The uncompressed size comes first in this field, the reverse of the data descriptor;
        // swapping them would give readers wrong sizes.
        put64(header, record.uncompressed_size);
        put64(header, record.compressed_size);
        put64(header, record.offset);
        if (auto written = out.write(header); !written) {
            return written;
        }
    }
    // Taken before the end records are written, so it covers the directory headers alone. One
    // entry named "a.txt" makes 46 + 5 + 28 = 79 bytes.
    const std::uint64_t directory_size = out.offset - directory_offset;
    const std::uint64_t zip64_end_offset = out.offset;
    const std::uint64_t count = out.records.size();

    std::string end;
    put32(end, kZip64EndSignature);
    // The size of the rest of this record, without the signature and this field: 2 + 2 + 4 + 4 + 4
    // * 8 = 44.
    put64(end, 44);
    put16(end, kVersion);
    put16(end, kVersion);
    // The disk numbers are zero because the archive is one file.
    put32(end, 0);
    put32(end, 0);
    // Entries on this disk and entries in total, which are the same here.
    put64(end, count);
    put64(end, count);
    put64(end, directory_size);
    put64(end, directory_offset);

    // Readers start at the end of the file, so this locator must stand directly before the classic
    // end record to lead them to the Zip64 one.
    put32(end, kZip64LocatorSignature);
    put32(end, 0);
    put64(end, zip64_end_offset);
    put32(end, 1);

    put32(end, kEndSignature);
    put16(end, 0);
    put16(end, 0);
    // The classic fields hold the real value if it fits and all ones if not: 12 entries are
    // written as 12, 70,000 as 65,535.
    put16(end, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, kMax16)));
    put16(end, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, kMax16)));
    put32(end, static_cast<std::uint32_t>(std::min<std::uint64_t>(directory_size, kMax32)));
    put32(end, static_cast<std::uint32_t>(std::min<std::uint64_t>(directory_offset, kMax32)));
    put16(end, 0);
    if (auto written = out.write(end); !written) {
        return written;
    }
    if (auto drained = out.drain(); !drained) {
        return drained;
    }
    // EINVAL is what fsync gives for a target that cannot be synced, such as a pipe, so it does
    // not count as a failure.
    if (fsync(out.file.get()) != 0 && errno != EINVAL) {
        return std::unexpected(os_error(errno));
    }
    // An error on close is reported too, since some file systems report a failed write only then.
    if (std::error_code error = out.file.close()) {
        return std::unexpected(Error{error.message()});
    }
    // Reached only on success, and after it no further call may be made on this writer. After an
    // error the state stays until the writer is destroyed.
    state_.reset();
    return {};
}

std::expected<std::vector<CollectedFile>, Error> collect_files(const std::filesystem::path& folder,
                                                               std::string_view prefix) {
    TRY(require_directory(folder));
    std::vector<CollectedFile> files;
    // One unreadable subfolder fails the whole call, and the files found so far are not returned.
    TRY(collect_into(folder, prefix, files));
    return files;
}

}  // namespace quorel_async_archive
