// gpio_rules [GPIO_DIR] [LINE] [PULLED_LINE] [HELD_LINE]: asks a sysfs GPIO
// tree (default /sys/class/gpio) every operation the box's programs use on a
// line, plus the corner cases around them, and prints one line per
// operation:
//     <operation> -> <result>
// where the result is "ok", "ok \"<bytes read, C-escaped>\"" or the errno
// name (EBUSY, EINVAL, EPERM, ...). LINE (default 20) must be a line no
// program uses; it is left unexported at the end. Nothing depends on the
// levels the outside world puts on the line: an input's level reads as "L".
//
// PULLED_LINE (default 205, the button line) is a line the board pulls up:
// its levels are shown as read, fresh, after "out" and after "out" then
// "in". HELD_LINE (default none: the part is left out) is a line a kernel
// driver holds: what export and the programs' next steps get on it. Both
// are left as found (the pulled line unexported); their numbers do not
// show in the output, so trees with other lines give comparable records.
//
// The same probe runs on the kernel of the virtual box (the record
// sim/kernelrules/gpio.rules) and on any model of the tree, whose answers
// must then be the same.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char gDir[512];
int gLine = 20;

const char *errnoName(int e)
{
    const char *name = strerrorname_np(e);
    return name != nullptr ? name : "E?";
}

void escape(const char *data, size_t len, char *out, size_t outSize)
{
    size_t o = 0;
    for (size_t i = 0; i < len && o + 5 < outSize; ++i) {
        unsigned char c = (unsigned char)data[i];
        if (c == '\n') {
            out[o++] = '\\';
            out[o++] = 'n';
        } else if (c == '\\' || c == '"') {
            out[o++] = '\\';
            out[o++] = (char)c;
        } else if (c < 32 || c > 126) {
            o += (size_t)snprintf(out + o, outSize - o, "\\x%02x", c);
        } else {
            out[o++] = (char)c;
        }
    }
    out[o] = '\0';
}

void path(char *out, size_t size, const char *file)
{
    snprintf(out, size, "%s/%s", gDir, file);
}

void linePath(char *out, size_t size, int line, const char *file)
{
    snprintf(out, size, "%s/gpio%d/%s", gDir, line, file);
}

// One write(2) of text to the file, as a fresh open for writing.
void writeOp(const char *what, const char *file, const char *text)
{
    int fd = open(file, O_WRONLY | O_CLOEXEC);
    int rc = fd < 0 ? -1 : (int)write(fd, text, strlen(text));
    int e = errno;
    if (fd >= 0 && close(fd) != 0 && rc >= 0) {
        rc = -1;
        e = errno;
    }
    printf("%s -> %s\n", what, rc >= 0 ? "ok" : errnoName(e));
}

// The programs' own way: stdio, "%d" without a newline, the error showing
// at fclose.
void stdioWriteOp(const char *what, const char *file, const char *mode, const char *text)
{
    FILE *f = fopen(file, mode);
    if (f == nullptr) {
        printf("%s -> %s\n", what, errnoName(errno));
        return;
    }
    fputs(text, f);
    int rc = fclose(f);
    printf("%s -> %s\n", what, rc == 0 ? "ok" : errnoName(errno));
}

// Reads up to 63 bytes; maskLevel shows a leading 0/1 as L (an input's
// level comes from outside).
void readOp(const char *what, const char *file, bool maskLevel = false)
{
    char buf[64], shown[256];
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof(buf) - 1);
    int e = errno;
    if (fd >= 0)
        close(fd);
    if (n < 0) {
        printf("%s -> %s\n", what, errnoName(e));
        return;
    }
    if (maskLevel && n > 0 && (buf[0] == '0' || buf[0] == '1'))
        buf[0] = 'L';
    escape(buf, (size_t)n, shown, sizeof(shown));
    printf("%s -> ok \"%s\"\n", what, shown);
}

void openOp(const char *what, const char *file, int flags)
{
    int fd = open(file, flags | O_CLOEXEC);
    int e = errno;
    if (fd >= 0)
        close(fd);
    printf("%s -> %s\n", what, fd >= 0 ? "ok" : errnoName(e));
}

void statOp(const char *what, const char *file)
{
    struct stat st;
    int rc = stat(file, &st);
    printf("%s -> %s\n", what, rc == 0 ? "ok" : errnoName(errno));
}

// A line left exported by an earlier run would change every answer: unexport
// it first, whatever the answer.
void unexportQuietly(const char *unexportFile, const char *n)
{
    int fd = open(unexportFile, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (write(fd, n, strlen(n)) < 0) {
        }
        close(fd);
    }
}

// A line the board pulls up, as the PHY and switch reset lines are used:
// driven low, then released (an input).
void pulledLine(const char *exportFile, const char *unexportFile, int line)
{
    char n[32], direction[600], value[600];
    snprintf(n, sizeof(n), "%d", line);
    linePath(direction, sizeof(direction), line, "direction");
    linePath(value, sizeof(value), line, "value");
    unexportQuietly(unexportFile, n);
    writeOp("export a pulled-up line", exportFile, n);
    readOp("read direction of a freshly exported pulled-up line", direction);
    readOp("read value of a freshly exported pulled-up line", value);
    writeOp("write direction \"out\" on the pulled-up line", direction, "out");
    readOp("read value of the pulled-up line after \"out\"", value);
    writeOp("write direction \"in\" on the pulled-up line", direction, "in");
    readOp("read value of the pulled-up line after \"out\" then \"in\"", value);
    writeOp("write value \"1\" on the released pulled-up line", value, "1");
    writeOp("unexport the pulled-up line", unexportFile, n);
    writeOp("export the pulled-up line again", exportFile, n);
    readOp("read direction of the pulled-up line exported again", direction);
    readOp("read value of the pulled-up line exported again", value);
    writeOp("unexport the pulled-up line at the end", unexportFile, n);
}

// A line a kernel driver holds, as a program meets it: export, then the
// direction file.
void heldLine(const char *exportFile, const char *unexportFile, int line)
{
    char n[32], direction[600], folder[600];
    snprintf(n, sizeof(n), "%d", line);
    linePath(direction, sizeof(direction), line, "direction");
    snprintf(folder, sizeof(folder), "%s/gpio%d", gDir, line);
    writeOp("export a line a driver holds", exportFile, n);
    stdioWriteOp("export a line a driver holds through stdio (fopen w, fprintf, fclose)", exportFile, "w", n);
    statOp("stat the held line's folder after its export", folder);
    openOp("open direction of the held line for reading and writing (rb+)", direction, O_RDWR);
    writeOp("unexport a line a driver holds", unexportFile, n);
}

} // namespace

int main(int argc, char **argv)
{
    snprintf(gDir, sizeof(gDir), "%s", argc > 1 ? argv[1] : "/sys/class/gpio");
    if (argc > 2)
        gLine = atoi(argv[2]);
    int pulled = argc > 3 ? atoi(argv[3]) : 205;
    int held = argc > 4 ? atoi(argv[4]) : -1;
    if (argc > 5 || gLine <= 0 || pulled <= 0 || pulled == gLine || (argc > 4 && held <= 0)) {
        fprintf(stderr, "usage: gpio_rules [GPIO_DIR] [LINE] [PULLED_LINE] [HELD_LINE]\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    char exportFile[600], unexportFile[600], direction[600], value[600], folder[600], n[32], op[128];
    path(exportFile, sizeof(exportFile), "export");
    path(unexportFile, sizeof(unexportFile), "unexport");
    linePath(direction, sizeof(direction), gLine, "direction");
    linePath(value, sizeof(value), gLine, "value");
    snprintf(folder, sizeof(folder), "%s/gpio%d", gDir, gLine);
    snprintf(n, sizeof(n), "%d", gLine);

    unexportQuietly(unexportFile, n);

#define OP(...) (snprintf(op, sizeof(op), __VA_ARGS__), op)
    statOp(OP("stat gpio%d before export", gLine), folder);
    openOp(OP("open value of gpio%d before export", gLine), value, O_RDONLY);
    openOp("open export for writing", exportFile, O_WRONLY);
    writeOp(OP("export \"%d\"", gLine), exportFile, n);
    statOp(OP("stat gpio%d after export", gLine), folder);
    writeOp(OP("export \"%d\" again", gLine), exportFile, n);
    stdioWriteOp(OP("export \"%d\" again through stdio (fopen w, fprintf, fclose)", gLine), exportFile, "w", n);
    readOp("read direction of a freshly exported line", direction);
    readOp("read value of a freshly exported line (input)", value, true);
    openOp("open direction for reading and writing (rb+)", direction, O_RDWR);
    openOp("open value for reading and writing", value, O_RDWR);

    // Inputs, as the button line is used.
    writeOp("write direction \"in\"", direction, "in");
    readOp("read direction after \"in\"", direction);
    readOp("read value of an input", value, true);
    writeOp("write value \"1\" on an input", value, "1");
    writeOp("write value \"0\" on an input", value, "0");
    stdioWriteOp("write value \"1\" on an input through stdio (fclose)", value, "w", "1");
    stdioWriteOp("write direction \"in\" through stdio (rb+)", direction, "rb+", "in");

    // Outputs, as the LED and reset lines are used.
    writeOp("write direction \"out\" over an input", direction, "out");
    readOp("read direction after \"out\"", direction);
    readOp("read value after \"out\" (driven low)", value);
    writeOp("write value \"1\" on an output", value, "1");
    readOp("read value after \"1\"", value);
    writeOp("write direction \"out\" over a high output", direction, "out");
    readOp("read value after \"out\" over a high output", value);
    stdioWriteOp("write value \"1\" through stdio (fopen w, fprintf, fclose)", value, "w", "1");
    readOp("read value after the stdio write", value);
    writeOp("write value \"0\" on an output", value, "0");
    readOp("read value after \"0\"", value);
    writeOp("write value \"1\\n\" on an output", value, "1\n");
    readOp("read value after \"1\\n\"", value);
    writeOp("write value \"2\" on an output", value, "2");
    readOp("read value after \"2\"", value);
    writeOp("write value \"-1\" on an output", value, "-1");
    readOp("read value after \"-1\"", value);
    writeOp("write value \"x\" on an output", value, "x");
    writeOp("write value \"\" on an output", value, "");
    writeOp("write value \"10\" on an output", value, "10");
    readOp("read value after \"10\"", value);
    stdioWriteOp("write direction \"out\" through stdio (rb+)", direction, "rb+", "out");
    readOp("read direction after the stdio \"out\"", direction);

    // Every direction text.
    writeOp("write direction \"high\"", direction, "high");
    readOp("read direction after \"high\"", direction);
    readOp("read value after \"high\"", value);
    writeOp("write direction \"low\"", direction, "low");
    readOp("read direction after \"low\"", direction);
    readOp("read value after \"low\"", value);
    writeOp("write direction \"out\\n\"", direction, "out\n");
    readOp("read direction after \"out\\n\"", direction);
    writeOp("write direction \"in\\n\"", direction, "in\n");
    readOp("read direction after \"in\\n\"", direction);
    writeOp("write direction \"sideways\"", direction, "sideways");
    writeOp("write direction \"OUT\"", direction, "OUT");
    writeOp("write direction \"\"", direction, "");
    writeOp("write direction \"int\"", direction, "int");
    readOp("read direction after the refused texts", direction);

    // Read-back formats: short reads, and a read at the end.
    {
        char buf[8];
        int f = open(value, O_RDONLY | O_CLOEXEC);
        ssize_t a = f < 0 ? -1 : read(f, buf, 1);
        ssize_t b = f < 0 ? -1 : read(f, buf + 1, sizeof(buf) - 1);
        if (f >= 0)
            close(f);
        printf("read value 1 byte then the rest -> %s\n",
               a < 0 || b < 0 ? errnoName(errno) : (snprintf(op, sizeof(op), "ok %zd+%zd bytes", a, b), op));
    }

    // Export formats and lines beyond the chips.
    writeOp(OP("unexport \"%d\"", gLine), unexportFile, n);
    statOp(OP("stat gpio%d after unexport", gLine), folder);
    openOp(OP("open value of gpio%d after unexport", gLine), value, O_RDONLY);
    writeOp(OP("unexport \"%d\" again", gLine), unexportFile, n);
    char withNewline[32];
    snprintf(withNewline, sizeof(withNewline), "%d\n", gLine);
    writeOp(OP("export \"%d\\n\"", gLine), exportFile, withNewline);
    readOp("read direction after export with a newline", direction);
    writeOp(OP("unexport \"%d\\n\"", gLine), unexportFile, withNewline);
    writeOp("export \"300\" (beyond every chip)", exportFile, "300");
    writeOp("export \"abc\"", exportFile, "abc");
    writeOp("export \"-1\"", exportFile, "-1");
    writeOp("export \"\"", exportFile, "");
    writeOp("unexport \"300\"", unexportFile, "300");
    statOp(OP("stat gpio%d at the end", gLine), folder);

    pulledLine(exportFile, unexportFile, pulled);
    if (held > 0)
        heldLine(exportFile, unexportFile, held);
    return 0;
}
