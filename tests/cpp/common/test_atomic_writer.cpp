#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "source_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace py = pybind11;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Folder {
    Folder() {
        char name[] = "/tmp/kx-atomic-writer-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~Folder() {
        ::unlink((path + "/out").c_str());
        ::rmdir(path.c_str());
    }
    std::string path;
};

}  // namespace

// Cutting back what is written, both within the writer's own buffer and into
// what already went to the file; the next write follows the cut.
TEST(AtomicWriter, TruncateCutsBackToTheGivenSize) {
    const size_t mib = size_t(1) << 20;
    const std::string big(3 * mib + 17, 'b');
    struct Case {
        size_t keep;        // bytes of `big` kept
        const char* after;  // what is written after the cut
    } cases[] = {{big.size(), "end"}, {big.size() - 5, "end"}, {2 * mib + 3, "x"}, {mib, ""}, {0, "only"}};
    for (const Case& c : cases) {
        Folder folder;
        const std::string out = folder.path + "/out";
        {
            std::ofstream(out) << "old";
        }
        kx::files::AtomicWriter w{py::str(out)};
        EXPECT_TRUE(w.rewindable());
        w.write("head\n");
        w.write(big);
        EXPECT_EQ(w.size(), 5 + big.size());
        w.truncate(5 + c.keep);
        EXPECT_EQ(w.size(), 5 + c.keep);
        w.write(c.after);
        EXPECT_EQ(read_file(out), "old");  // nothing replaced before the commit
        w.commit();
        EXPECT_EQ(read_file(out), "head\n" + big.substr(0, c.keep) + c.after) << c.keep;
    }
}

TEST(AtomicWriter, TruncateOfASpecialFileIsRefused) {
    kx::files::AtomicWriter w{py::str("/dev/null")};
    EXPECT_FALSE(w.rewindable());
    w.write(std::string(2 << 20, 'x'));
    EXPECT_EQ(w.size(), size_t(2) << 20);
    w.truncate(w.size());  // nothing to cut
    try {
        w.truncate(10);
        ADD_FAILURE() << "no error";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_OSError));
    }
}
