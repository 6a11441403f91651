// The gallery view: the sharing controls, the riders' tab and the people's tab.

function renderGallery() {
  call('renderShares');
  $('#rider-start').disabled = state.groups.length === 0 || state.job;
}

screen('gallery', { render: renderGallery });
