#!/usr/bin/env bash
# debian/control cannot read scripts/deps, so the package's lists are copies: this fails when
# they drift apart, or when the package's version is not the program's.
#   PackageLists.sh SOURCE_DIR PROGRAM_VERSION
set -euo pipefail
source_dir=$1
program_version=$2

# The packages of scripts/deps's "# build" group, up to the next comment line.
deps_build=$(awk '/^  # build/ { group = 1; next }
                  group && /^  #|^\)/ { exit }
                  group { sub(/#.*/, ""); for (i = 1; i <= NF; i++) print $i }' \
                 "$source_dir/scripts/deps" | sort -u)
deps_all=$(sed -n '/^PACKAGES=(/,/^)/p' "$source_dir/scripts/deps" | sed 's/#.*//' |
           tr -s ' ()' '\n' | grep -v '^PACKAGES=$' | grep . | sort -u)

# The package names of one field of debian/control, without versions, alternatives or
# substitution variables.
control_field() {
  perl -MDpkg::Control::Info -MDpkg::Deps -e '
    my ($file, $field) = @ARGV;
    my $info = Dpkg::Control::Info->new($file);
    my $value = join ", ", grep { defined } map { $_->{$field} } $info->get_source, $info->get_packages;
    $value = join ", ", grep { /\S/ && !/\$\{/ } split /,/, $value;
    my $deps = deps_parse($value, reduce_arch => 0) or die "$field cannot be read\n";
    deps_iterate($deps, sub { print $_[0]->{package}, "\n"; 1 });
  ' "$source_dir/debian/control" "$1" | sort -u
}

failed=0
build_depends=$(control_field Build-Depends | grep -vx debhelper-compat)
if [[ "$build_depends" != "$deps_build" ]]; then
  echo "debian/control's Build-Depends and scripts/deps's build group differ:"
  diff <(echo "$deps_build") <(echo "$build_depends") | sed -n 's/^</  only in scripts\/deps:/p; s/^>/  only in debian\/control:/p'
  failed=1
fi
for package in $(control_field Depends); do
  if ! grep -qx "$package" <<<"$deps_all"; then
    echo "debian/control's Depends names $package, which scripts/deps does not install"
    failed=1
  fi
done
package_version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
if [[ "$package_version" != "$program_version" ]]; then
  echo "debian/changelog's version is $package_version, the program's is $program_version"
  failed=1
fi
exit $failed
