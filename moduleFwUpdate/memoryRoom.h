/*
 * How much memory a walk may still take: the kernel's MemAvailable and,
 * when moduleFwUpdate runs in a memory cgroup with a limit, what is left
 * under the tightest limit on its way to the root (cgroup v1 or v2).
 *
 * On the box /tmp lives in RAM: the module image the walk writes there
 * takes as much memory as the module children it holds. A package whose
 * image cannot fit is refused before the walk instead of getting the
 * daemon killed half-way.
 */
#ifndef MODULEFWUPDATE_MEMORYROOM_H
#define MODULEFWUPDATE_MEMORYROOM_H

#define FW_MEMORY_UNKNOWN (-1LL)

struct fwMemoryFigures {
    long long memAvailable; /* MemAvailable in bytes, FW_MEMORY_UNKNOWN when unreadable */
    long long cgroupRoom;   /* bytes left under the tightest cgroup limit, FW_MEMORY_UNKNOWN when none */
    long long cgroupLimit;  /* that limit in bytes, FW_MEMORY_UNKNOWN when none */
    long long memTotal;     /* MemTotal in bytes; 0 or FW_MEMORY_UNKNOWN: no reserve kept */
    long long slabReclaimable; /* SReclaimable in bytes; 0 or FW_MEMORY_UNKNOWN: none counted */
    int meminfoErrno;       /* why /proc/meminfo could not be read (0: it was read) */
};

/* Part of the machine's memory that MemAvailable counts but a walk must
 * leave alone: MemAvailable takes every page of the page cache for
 * reclaimable, also the code of the running programs and the kernel's
 * reserves. Measured on a 46 MB ARM kernel: with 3.3 MB of MemAvailable
 * left after the image, the kernel killed the daemon; with 8.9 MB left it
 * went through. The reserve is MemTotal / FW_MEMORY_RESERVE_SHARE (5.8 MB
 * there), or the kernel's reclaimable slab (SReclaimable) when that is
 * larger: MemAvailable counts it as free, but slab that is in use cannot be
 * given back (that kernel's trace file system alone holds 13 MB of inodes
 * and dentries for good; with 8 MiB of image and 3.3 MB beyond the share
 * left, the kernel killed the daemon). A cgroup's room is its own exact
 * accounting and keeps none. */
#define FW_MEMORY_RESERVE_SHARE 8

/* Room kept free beside the image: the kernel's own bookkeeping of the new
 * file (page tables, tmpfs nodes) and the daemon's small needs. */
#define FW_MEMORY_HEADROOM (1024LL * 1024)

/* Reads the figures from the files under fsRoot ("" or null: the machine's
 * own /proc/meminfo, /proc/self/cgroup, /proc/self/mountinfo and the
 * cgroup files found through them; a test gives a folder holding the same
 * tree). Figures that cannot be read stay FW_MEMORY_UNKNOWN. */
void fwReadMemoryFigures(const char *fsRoot, struct fwMemoryFigures *out);

/* The smaller of the known figures (MemAvailable less the reserve, the
 * larger of the share of MemTotal and the reclaimable slab; the cgroup's
 * room), FW_MEMORY_UNKNOWN when none is known. */
long long fwMemoryAvailable(const struct fwMemoryFigures *m);

/* 1 when imageBytes plus the headroom fit what is available (or nothing is
 * known), 0 when they do not. */
int fwImageFits(long long imageBytes, const struct fwMemoryFigures *m);

/* Pure pieces, tested from tables. */
/* MemAvailable of a /proc/meminfo text, in bytes; FW_MEMORY_UNKNOWN. */
long long fwParseMemAvailable(const char *meminfo);
/* Any "Key:" of a /proc/meminfo text, in bytes; FW_MEMORY_UNKNOWN. */
long long fwParseMeminfo(const char *meminfo, const char *key);
/* The value of `key` in a memory.stat text; FW_MEMORY_UNKNOWN. */
long long fwParseStatValue(const char *stat, const char *key);
/* A memory limit file's text: bytes, or FW_MEMORY_UNKNOWN for "max", a
 * v1 "no limit" value (2^60 and more) or a text that is not a number. */
long long fwParseLimit(const char *text);

#endif
