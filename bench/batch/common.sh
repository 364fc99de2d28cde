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

# The ffmpeg settings of each format, as bench/encoder/run spells them (the values vostrel uses).
mpeg4="-c:v mpeg4 -g 250 -bf 0 -qmin 2 -qmax 31"
xvid="-c:v libxvid -g 250 -bf 0 -qmin 2 -qmax 31 -me_quality 6 -flags +mv4+aic -trellis 1 -mbd 1 -mpeg_quant 1"
ffmpeg_options() {
  case $1 in
    0) echo "$mpeg4 -b:v 800k -flags +global_header -c:a aac -b:a 224k -f mp4" ;;
    1) echo "-vf fps=24000/1001 $mpeg4 -b:v 800k -vtag DX50 -c:a libmp3lame -compression_level 5 -b:a 128k -joint_stereo 0 -ar 32000 -f avi" ;;
    2) echo "-vf pp=lb $xvid -b:v 640k -vtag DIVX -c:a libmp3lame -compression_level 5 -q:a 4 -f avi" ;;
    3) echo "$mpeg4 -b:v 800k -flags +global_header -c:a libmp3lame -q:a 4 -f mov" ;;
    4) echo "-vf scale=480:272,fps=30000/1001 $mpeg4 -b:v 500k -flags +global_header -c:a aac -b:a 224k -ar 22050 -f mp4" ;;
  esac
}
extension() { case $1 in 0) echo mp4 ;; 1) echo divx ;; 2) echo avi ;; 3) echo mov ;; 4) echo psp.mp4 ;; esac; }
