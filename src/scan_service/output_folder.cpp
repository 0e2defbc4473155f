// The output folder "latest" of a scan folder. A scan holds the scan folder's
// lock file for its whole run, so that a second scan into the same folder
// fails at once instead of emptying the first one's output. The folder is
// emptied only when the kit made it (its marker file is inside), and never
// through a symbolic link.
#include "service.hpp"

#include "log.hpp"
#include "kit_files.hpp"
#include "source_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kx::scan {
namespace {

using kx::log::concat;

constexpr const char* kMarkerText =
    "This folder holds the output of the last Kestrix scan; the next scan empties it.\n";

// The path in the file system's encoding, for the system calls.
py::bytes fs_path(py::handle path) {
    py::object fs = kx::steal(PyOS_FSPath(path.ptr()));
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(fs.ptr(), &encoded)) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(encoded);
}


[[noreturn]] void refuse(py::handle latest, const char* why) {
    raise_kit(KX_NAME("ScanError"),
              concat({KX_NAME("Refusing to empty the output folder "), latest, py::str(why),
                      KX_NAME("; move it away or choose another output folder")}));
}

}  // namespace

OutputFolder::~OutputFolder() {
    if (lock_fd_ >= 0) ::close(lock_fd_);  // closing releases the lock
}

py::object OutputFolder::prepare(py::handle scan_folder) {
    py::object folder = py::reinterpret_borrow<py::object>(scan_folder);
    folder.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);

    py::object lock_path = folder.attr("__truediv__")(py::str(kit_files::kScanLockFile));
    py::bytes lock_name = fs_path(lock_path);
    int fd = ::open(PyBytes_AS_STRING(lock_name.ptr()), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) kx::files::raise_os_error(errno, lock_path);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            raise_kit(KX_NAME("ScanError"),
                      concat({KX_NAME("Another scan is writing into "), folder,
                              KX_NAME("; wait for it to finish or choose another output folder")}));
        }
        errno = err;
        kx::files::raise_os_error(errno, lock_path);
    }
    lock_fd_ = fd;

    py::object latest = folder.attr("__truediv__")(py::str(kit_files::kOutputFolderName));
    py::object marker = latest.attr("__truediv__")(py::str(kit_files::kOutputMarker));
    if (kx::truthy(latest.attr("is_symlink")())) {
        refuse(latest, ": it is a symbolic link");
    } else if (kx::truthy(latest.attr("is_dir")())) {
        if (kx::truthy(marker.attr("is_symlink")()) || !kx::truthy(marker.attr("is_file")())) {
            refuse(latest, ": no Kestrix scan created it");
        }
        kx::cached_module("shutil").attr("rmtree")(latest);
    } else if (kx::truthy(latest.attr("exists")())) {
        refuse(latest, ": it is not a folder");
    }

    latest.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    kx::files::write_text_atomic(marker, py::str(kMarkerText));
    return latest;
}

}  // namespace kx::scan
