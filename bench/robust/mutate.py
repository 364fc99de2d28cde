#!/usr/bin/env python3
"""Writes a damaged copy of a clean FLV, rewritten tag by tag.
   mutate.py CLEAN OUTPUT MUTATION [SEED]
Mutations: video_forward, video_backward, audio_forward, audio_backward, both_forward,
video_bit, audio_bit, video_max, random_times, big_picture_start, big_picture_mid,
size_past_end, cut, random_bytes, random_tags, audio_gap, video_gap, late_audio,
join (SEED names a second clip whose tags follow CLEAN's: a size or rate change midway),
playlist (OUTPUT names CLEAN), list."""
import random
import struct
import sys

AUDIO, VIDEO = 8, 9


def read_tags(data):
    offset = struct.unpack(">I", data[5:9])[0]
    header = data[:offset + 4]
    tags, position = [], offset + 4
    while position + 11 <= len(data):
        kind = data[position]
        size = int.from_bytes(data[position + 1:position + 4], "big")
        time = int.from_bytes(data[position + 4:position + 7], "big") | data[position + 7] << 24
        body = data[position + 11:position + 11 + size]
        tags.append({"kind": kind, "time": time, "body": bytearray(body), "stream": data[position + 8:position + 11]})
        position += 11 + size + 4
    return header, tags


def write_tags(header, tags, sizes=None):
    out = bytearray(header)
    for index, tag in enumerate(tags):
        size = len(tag["body"]) if sizes is None or index not in sizes else sizes[index]
        time = tag["time"] & 0xFFFFFFFF
        out += bytes([tag["kind"]]) + size.to_bytes(3, "big") + (time & 0xFFFFFF).to_bytes(3, "big")
        out += bytes([time >> 24]) + tag["stream"] + tag["body"]
        out += (11 + len(tag["body"])).to_bytes(4, "big")
    return out


def of_kind(tags, kind):
    return [tag for tag in tags if tag["kind"] == kind]


def middle(tags, kind):
    chosen = of_kind(tags, kind)
    return chosen[len(chosen) // 2]


def shift_after_middle(tags, kinds, delta):
    for kind in kinds:
        chosen = of_kind(tags, kind)
        for tag in chosen[len(chosen) // 2:]:
            tag["time"] = max(0, tag["time"] + delta)


class Bits:
    def __init__(self, data):
        self.data, self.position = data, 0

    def read(self, count):
        value = 0
        for _ in range(count):
            byte = self.data[self.position // 8]
            value = value << 1 | (byte >> (7 - self.position % 8)) & 1
            self.position += 1
        return value


def big_picture(tag, width=16000, height=16000):
    """Rewrites a Sorenson H.263 picture header to claim width x height."""
    body = tag["body"]
    bits = Bits(body[1:])
    fields = [(bits.read(17), 17), (bits.read(5), 5), (bits.read(8), 8)]
    code = bits.read(3)
    if code == 0:
        bits.read(16)
    elif code == 1:
        bits.read(32)
    rest = "".join(format(byte, "08b") for byte in body[1:])[bits.position:]
    text = "".join(format(value, "0%db" % count) for value, count in fields)
    text += "001" + format(width, "016b") + format(height, "016b") + rest
    text += "0" * (-len(text) % 8)
    tag["body"] = bytearray([body[0]]) + int(text, 2).to_bytes(len(text) // 8, "big")


def drop(tags, kind, start, end, keep_key_frames=False):
    """Drops the tags of KIND stamped in [start, end) ms, as a recorder that lost packets."""
    def kept(tag):
        key = tag["kind"] == VIDEO and tag["body"] and tag["body"][0] >> 4 == 1
        return tag["kind"] != kind or not start <= tag["time"] < end or (keep_key_frames and key)
    return [tag for tag in tags if kept(tag)]


def join(tags, second):
    """The second clip's tags follow, stamped after the first's end; its script tags go. Its
    pictures keep the first's 25 fps grid (each clip's first picture waits for its audio
    encoder's priming, which depends on the rate), so that no frame needs rounding."""
    def first_video(chosen):
        return next((tag["time"] for tag in chosen if tag["kind"] == VIDEO), 0)
    second_tags = read_tags(second)[1]
    end = max(tag["time"] for tag in tags) + 40
    end += (first_video(tags) - end - first_video(second_tags)) % 40
    for tag in second_tags:
        if tag["kind"] in (AUDIO, VIDEO):
            tag["time"] += end
            tags.append(tag)
    return tags


def mutate(data, mutation, rng, second=None):
    header, tags = read_tags(data)
    sizes = None
    if mutation == "audio_gap":
        tags = drop(tags, AUDIO, 4100, 4900)
    elif mutation == "video_gap":
        tags = drop(tags, VIDEO, 4100, 4900, keep_key_frames=True)
    elif mutation == "late_audio":
        tags = drop(tags, AUDIO, 0, 700)
    elif mutation == "join":
        tags = join(tags, second)
    elif mutation == "video_forward":
        shift_after_middle(tags, [VIDEO], 60000)
    elif mutation == "video_backward":
        shift_after_middle(tags, [VIDEO], -1000)
    elif mutation == "audio_forward":
        shift_after_middle(tags, [AUDIO], 60000)
    elif mutation == "audio_backward":
        shift_after_middle(tags, [AUDIO], -1000)
    elif mutation == "both_forward":
        shift_after_middle(tags, [AUDIO, VIDEO], 3600000)
    elif mutation == "video_bit":
        middle(tags, VIDEO)["time"] ^= 1 << rng.randrange(16, 31)
    elif mutation == "audio_bit":
        middle(tags, AUDIO)["time"] ^= 1 << rng.randrange(16, 31)
    elif mutation == "video_max":
        middle(tags, VIDEO)["time"] = 0x7FFFFFFF
    elif mutation == "random_times":
        for tag in tags:
            tag["time"] = rng.randrange(1 << 32)
    elif mutation == "big_picture_start":
        big_picture(of_kind(tags, VIDEO)[0])
    elif mutation == "big_picture_mid":
        big_picture(middle(tags, VIDEO))
    elif mutation == "size_past_end":
        sizes = {len(tags) * 9 // 10: 0xFFFFFF}
    elif mutation == "random_tags":
        for tag in rng.sample(tags, max(1, len(tags) // 10)):
            tag["time"] = rng.randrange(1 << 32)
    elif mutation == "cut":
        return data[:rng.randrange(len(data) // 4, len(data))]
    elif mutation == "random_bytes":
        damaged = bytearray(data)
        for _ in range(rng.randrange(1, 40)):
            damaged[rng.randrange(13, len(damaged))] = rng.randrange(256)
        return damaged
    else:
        raise SystemExit("unknown mutation " + mutation)
    return write_tags(header, tags, sizes)


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "list":
        print(__doc__.split("Mutations:")[1].split("(")[0].replace(",", " ").replace("\n", " "))
        return
    clean, output, mutation = sys.argv[1:4]
    second = None
    if mutation == "join":
        with open(sys.argv[4], "rb") as file:
            second = file.read()
    rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 and mutation != "join" else 1)
    if mutation == "playlist":
        with open(output, "w") as file:
            file.write("#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + clean + "\n#EXT-X-ENDLIST\n")
        return
    with open(clean, "rb") as file:
        data = file.read()
    with open(output, "wb") as file:
        file.write(mutate(data, mutation, rng, second))


if __name__ == "__main__":
    main()
