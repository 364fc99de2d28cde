# Sourced by the batch benchmarks.

# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# make_clips FOLDER COUNT: COUNT clips of 15 s, 640x360 H.264 and AAC, each with a tone of its
# own, as clip01.flv, clip02.flv, ...
make_clips() {
  mkdir -p "$1"
  for i in $(seq -w 1 "$2"); do
    ffmpeg -v error -y -f lavfi -i "testsrc2=duration=15:size=640x360:rate=25" \
      -f lavfi -i "sine=frequency=$((300 + 10 * 10#$i)):duration=15" -c:v libx264 -preset fast \
      -g 50 -c:a aac -ar 44100 -ac 2 "$1/clip$i.flv"
  done
}
